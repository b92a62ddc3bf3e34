// The console messages, as the bytes of their Shift_JIS form. Each line
// shows the text in Japanese and what it means.
#pragma once

#include <string_view>

namespace tavlo::run::messages {

inline constexpr std::string_view usage = "TAVLO <INPUT> [<OUTPUT>]\n";

// "%sは既に存在します.\n": %s already exists.
inline constexpr std::string_view already_exists =
	"%s\x82\xcd\x8a\xf9\x82\xc9\x91\xb6\x8d\xdd\x82\xb5\x82\xdc\x82\xb7.\n";

// "%sをチェックしています.\n": checking %s.
inline constexpr std::string_view checking =
	"%s\x82\xf0\x83\x60\x83\x46\x83\x62\x83\x4e\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7.\n";

// "... 形式のファイルです.\n": the file is in the quoted-printable form.
inline constexpr std::string_view qp_form =
	"Content-Transfer-Encoding: quoted-printable \x8c\x60\x8e\xae\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5"
	"\x82\xb7.\n";

// "%d 行を結合しました.\n": joined %d lines.
inline constexpr std::string_view joined = "%d \x8d\x73\x82\xf0\x8c\x8b\x8d\x87\x82\xb5\x82\xdc\x82\xb5\x82\xbd.\n";

// "結合する行がありません.\n": there are no lines to join.
inline constexpr std::string_view nothing_to_join =
	"\x8c\x8b\x8d\x87\x82\xb7\x82\xe9\x8d\x73\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1.\n";

inline constexpr std::string_view converted = "%s --> %s\n";
inline constexpr std::string_view relabelled = "Content-Transfer-Encoding: quoted-printable --> 7bit\n";

// "%d個.\n": %d pieces (escapes decoded).
inline constexpr std::string_view decoded = "%d\x8c\xc2.\n";

inline constexpr std::string_view ok = "OK\n";

// "%sに書き込めません.\n": cannot write to %s.
inline constexpr std::string_view cannot_write =
	"%s\x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1.\n";

// "%sを読み込めません.\n": cannot read %s.
inline constexpr std::string_view cannot_read = "%s\x82\xf0\x93\xc7\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1.\n";

} // namespace tavlo::run::messages
