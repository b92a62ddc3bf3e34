// Maildir's own rules: what a Maildir is made of, the files in it that are
// no messages, the base name a message keeps through its renames, the
// sizes its name states, and its uidlist rewritten for DEST's names. Pure
// rules over names and texts; what reads and writes DEST for them is in
// maildir_dest.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavlo::folder {

// Where a listed folder stands in a Maildir: a folder holding the folders
// cur, new and tmp is one (its top), and those three are its parts.
enum class MaildirPart { none, top, cur, new_mail, tmp };

// The part a subfolder of a Maildir's top is by its name: cur, new, tmp,
// or none for any other (a Maildir++ folder, say, is a Maildir of its own).
[[nodiscard]] MaildirPart maildir_part(std::string_view name);

// A message's name up to the first ",S=", ",W=" or ":2,": what stays of
// it when a server gives it new flags or moves it from new/ to cur/.
[[nodiscard]] std::string_view base_name(std::string_view name);

// The size a message's name states in its field ",S=<n>" (field 'S') or
// ",W=<n>" (field 'W') before its ":2," info, or at its end; none where it
// states none.
[[nodiscard]] std::optional<std::uint64_t> stated_size(std::string_view name, char field);

// True where the name states a size of either kind.
[[nodiscard]] bool states_sizes(std::string_view name);

// The name with each size it states made true: S the file's size in
// bytes, W its size with each line end counted as CR LF.
[[nodiscard]] std::string with_sizes(std::string_view name, std::uint64_t size, std::uint64_t crlf_size);

// A file's size with each line end counted as CR LF, as it is read piece
// by piece: one more for each LF that no CR comes before.
struct CrlfSize {
	std::uint64_t size = 0;
	bool after_cr = false; // the piece before ended in CR
};
void add_to_crlf_size(CrlfSize &c, std::string_view piece);

// True for an index or cache at a Maildir's top that its reader rebuilds,
// and whose old sizes would make a mail server take the messages for
// corrupted: skipped, not carried over.
[[nodiscard]] bool is_stale_index(std::string_view name);

// The uidlist at a Maildir's top, written at the end for DEST's names.
inline constexpr std::string_view uidlist_name = "dovecot-uidlist";

// A message of a DEST Maildir as its uidlist line names it.
struct DestMessage {
	std::string name; // in cur/ or new/
	std::uint64_t size = 0;
	std::uint64_t crlf_size = 0;
};

// DEST's messages of one Maildir, by base name.
using DestMessages = std::unordered_map<std::string, DestMessage>;

enum class UidlistStatus {
	rewritten,
	other_version, // not version 3: its lines are not known, nothing written
};

// The uidlist text with each message line's file name replaced by its DEST
// message's name, cut as the old one was (with its ":2," info or without
// it), and its S and W fields by that message's sizes; the lines of
// messages not in DEST dropped, the header and anything else as it was.
[[nodiscard]] UidlistStatus rewrite_uidlist(std::string_view text, const DestMessages &dest, std::string &out);

} // namespace tavlo::folder
