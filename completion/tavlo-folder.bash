# bash completion for tavlo-folder: its options up to the first operand or
# "--", as it takes them, and folders for SRC_DIR and DEST_DIR.

_tavlo_folder()
{
	local cur=${COMP_WORDS[COMP_CWORD]}
	COMPREPLY=()
	local i word options=1
	for ((i = 1; i < COMP_CWORD; i++)); do
		word=${COMP_WORDS[i]}
		case $word in
		--) options=0; break ;;
		# -j last in its word, or --shard: the next word is its value.
		--jobs | --shard | -j | -[!-]*j) ((i++)) ;;
		-?*) ;;
		*) options=0; break ;;
		esac
	done
	# -j's value is a number, --shard's K/N: nothing to offer.
	if ((i > COMP_CWORD)) || [[ $options -eq 1 && ($cur == --jobs=* || $cur == --shard=*) ]]; then
		return
	fi
	if [[ $options -eq 1 && $cur == -* ]]; then
		mapfile -t COMPREPLY < <(compgen -W '-h -j -n -r -v -- --dry-run --finish --help --jobs= --recursive --shard= --skip-existing --verbose --version' -- "$cur")
		# --jobs= and --shard= want their value right after them.
		[[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
		return
	fi
	mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}
complete -o filenames -F _tavlo_folder tavlo-folder
