#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folder/maildir.h"

namespace tavlo::folder {
namespace {

TEST(Maildir, BaseNames)
{
	struct Row {
		const char *name;
		const char *base;
	};
	const Row rows[] = {
		{"T.M1P2.host,S=10584,W=10711:2,S", "T.M1P2.host"},
		{"T.M1P2.host,W=10711,S=10584", "T.M1P2.host"},
		{"T.M1P2.host:2,FS", "T.M1P2.host"},
		{"T.M1P2.host:2,", "T.M1P2.host"},
		{"T.M1P2.host", "T.M1P2.host"},
		// Other fields stay part of it: only S, W and the info end it.
		{"T.M1P2.host,X=1,S=5:2,S", "T.M1P2.host,X=1"},
		{"T.host,S=:2,", "T.host"},
		{"T.host:1,experimental", "T.host:1,experimental"},
		{"", ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(base_name(row.name), row.base);
	}
}

TEST(Maildir, SizesInNames)
{
	struct Row {
		const char *name;
		std::optional<std::uint64_t> s, w;
		const char *sized; // with_sizes(name, 7, 9)
	};
	const Row rows[] = {
		{"T.M1P2.host,S=10584,W=10711:2,S", 10584, 10711, "T.M1P2.host,S=7,W=9:2,S"},
		{"T.M1P2.host,W=10711,S=10584", 10584, 10711, "T.M1P2.host,W=9,S=7"},
		{"T.M1P2.host,S=10584:2,", 10584, std::nullopt, "T.M1P2.host,S=7:2,"},
		{"T.M1P2.host,W=3", std::nullopt, 3, "T.M1P2.host,W=9"},
		{"T.M1P2.host:2,S", std::nullopt, std::nullopt, "T.M1P2.host:2,S"},
		// A size in the info, or that is no number, is no field of the name.
		{"T.host:2,S=5", std::nullopt, std::nullopt, "T.host:2,S=5"},
		{"T.host,S=5x,W=:2,", std::nullopt, std::nullopt, "T.host,S=5x,W=:2,"},
		{"T.host,XS=5,S=6", 6, std::nullopt, "T.host,XS=5,S=7"},
		{"T.host,S=99999999999999999999", std::nullopt, std::nullopt, "T.host,S=7"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(stated_size(row.name, 'S'), row.s);
		EXPECT_EQ(stated_size(row.name, 'W'), row.w);
		EXPECT_EQ(with_sizes(row.name, 7, 9), row.sized);
		EXPECT_EQ(states_sizes(row.name), std::string(row.sized) != row.name);
	}
}

TEST(Maildir, CrlfSizeAcrossPieces)
{
	struct Row {
		const char *name;
		std::vector<std::string> pieces;
		std::uint64_t size;
	};
	const Row rows[] = {
		{"LF", {"a\nb\n"}, 6},
		{"CR LF", {"a\r\nb\r\n"}, 6},
		{"mixed", {"\na\r\n\n"}, 7},
		{"CR LF cut between", {"a\r", "\nb"}, 4},
		{"LF first after a piece without CR", {"a", "\n"}, 3},
		{"lone CR", {"a\rb"}, 3},
		{"empty pieces", {"", "a\r", "", "\n"}, 3},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		CrlfSize c;
		for (const std::string &piece : row.pieces)
			add_to_crlf_size(c, piece);
		EXPECT_EQ(c.size, row.size);
	}
}

TEST(Maildir, PartsAndIndexes)
{
	EXPECT_EQ(maildir_part("cur"), MaildirPart::cur);
	EXPECT_EQ(maildir_part("new"), MaildirPart::new_mail);
	EXPECT_EQ(maildir_part("tmp"), MaildirPart::tmp);
	EXPECT_EQ(maildir_part(".Sent"), MaildirPart::none);
	struct Row {
		const char *name;
		bool stale;
	};
	const Row rows[] = {
		{"dovecot.index", true},
		{"dovecot.index.cache", true},
		{"dovecot.index.log", true},
		{"dovecot.index.log.2", true},
		{"dovecot.list.index", true},
		{"dovecot.list.index.log", true},
		{"maildirsize", true},
		{"courierimapuiddb", true},
		{"dovecot-uidlist", false},
		{"dovecot-keywords", false},
		{"maildirfolder", false},
		{"dovecot.index2", false},
		{"subscriptions", false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(is_stale_index(row.name), row.stale);
	}
}

TEST(Maildir, UidlistRewrite)
{
	const DestMessages dest{
		{"1.M1.host", {"1.M1.host,S=120,W=120:2,S", 120, 120}},
		{"2.M2.host", {"2.M2.host:2,RS", 55, 60}},
		{"3.M3.host", {"3.M3.host,S=9,W=9", 9, 9}},
	};
	struct Row {
		const char *name;
		const char *text;
		UidlistStatus status;
		const char *out;
	};
	const Row rows[] = {
		{"each form of line",
			"3 V1275660208 N5 G3085f01b7f11094c501100008c4a11c1\n"
			"1 :1.M1.host,S=100,W=102\n"
			"2 W58 S50 :2.M2.host:2,S\n"
			"3 G0123 :3.M3.host,S=5,W=6:2,\n"
			"4 :4.M4.host,S=7\n",
			UidlistStatus::rewritten,
			"3 V1275660208 N5 G3085f01b7f11094c501100008c4a11c1\n"
			"1 :1.M1.host,S=120,W=120\n"
			"2 W60 S55 :2.M2.host:2,RS\n"
			"3 G0123 :3.M3.host,S=9,W=9\n"},
		{"no final line end, an odd line kept", "3 V1 N9\nodd line\n\n1 :1.M1.host:2,",
			UidlistStatus::rewritten, "3 V1 N9\nodd line\n\n1 :1.M1.host,S=120,W=120:2,S"},
		{"header alone", "3 V1 N1", UidlistStatus::rewritten, "3 V1 N1"},
		{"every message gone", "3 V1 N3\n8 :8.M8.host\n9 :9.M9.host\n", UidlistStatus::rewritten, "3 V1 N3\n"},
		{"version 1", "1 1275660208 5\n1 1.M1.host\n", UidlistStatus::other_version, ""},
		{"version 2", "2 V1 N5\n1 :1.M1.host\n", UidlistStatus::other_version, ""},
		{"version 30", "30 V1 N5\n", UidlistStatus::other_version, ""},
		{"empty", "", UidlistStatus::other_version, ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string out = "left over";
		EXPECT_EQ(rewrite_uidlist(row.text, dest, out), row.status);
		if (row.status == UidlistStatus::rewritten) {
			EXPECT_EQ(out, row.out);
		}
	}
}

} // namespace
} // namespace tavlo::folder
