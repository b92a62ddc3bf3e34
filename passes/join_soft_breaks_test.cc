#include <gtest/gtest.h>

#include "passes/passes.h"
#include "tests/memory_streams.h"

namespace tavlo::passes {
namespace {

using testing::join;
using testing::written;

const std::string qp_header = "Content-Transfer-Encoding: quoted-printable\n\n";

TEST(JoinSoftBreaks, JoinsOnlyInsideSections)
{
	struct Row {
		const char *name;
		std::string input;
		std::string work; // as text; the file holds CR LF for each LF
		std::int64_t result;
	};
	const std::string mp = "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n";
	const Row rows[] = {
		{"single part", qp_header + "abc=\ndef\n", qp_header + "abcdef\n", 1},
		{"several breaks make one line", qp_header + "a=\nb=\nc\n", qp_header + "abc\n", 2},
		{"line of only =", qp_header + "=\nx\n", qp_header + "x\n", 1},
		{"marker but no break", qp_header + "abc\ndef\n", qp_header + "abc\ndef\n", -1},
		{"no marker at all", "Subject: x\n\nabc=\ndef\n", "Subject: x\n\nabc=\ndef\n", 0},
		{"header lines never joined", "Subject: a=\nX: quoted-printable\n\nb\n",
			"Subject: a=\nX: quoted-printable\n\nb\n", -1},
		{"cr lf input", "X: quoted-printable\r\n\r\nab=\r\ncd\r\n", "X: quoted-printable\n\nabcd\n", 1},
		{"no empty line: all header", "X: quoted-printable\nab=\ncd\n", "X: quoted-printable\nab=\ncd\n", -1},
		{"= not at line end", qp_header + "a=41 b\n", qp_header + "a=41 b\n", -1},
		{"last line = without lf", qp_header + "ab=", qp_header + "ab=", -1},
		{"marker in the body opens a section", "S: x\n\nquoted-printable\nab=\ncd\n",
			"S: x\n\nquoted-printable\nabcd\n", 1},
		{"multipart: only the qp part is joined",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\n\nab=\ncd\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\nef=\ngh\n--XYZ--\n",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\n\nabcd\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\nef=\ngh\n--XYZ--\n",
			1},
		{"boundary line with marker keeps section", mp + "--XYZ quoted-printable\nab=\ncd\n",
			mp + "--XYZ quoted-printable\nabcd\n", 1},
		{"multipart without boundary: every line is a boundary line",
			"Content-Type: multipart/mixed\n\nX: quoted-printable\nab=\ncd=\nquoted-printable=\n",
			"Content-Type: multipart/mixed\n\nX: quoted-printable\nab=\ncd=\nquoted-printable", 1},
		{"unquoted boundary closes sections at its closing delimiter",
			"Content-Type: multipart/mixed; boundary=abc\n\n--abc\nX: quoted-printable\n\nq=\nr\n--abc--\ns=\nt\n",
			"Content-Type: multipart/mixed; boundary=abc\n\n--abc\nX: quoted-printable\n\nqr\n--abc--\ns=\nt\n",
			1},
		{"nested boundary learned: its delimiter closes the section",
			mp + "--XYZ\nContent-Type: multipart/related; boundary=\"IN\"\nX: quoted-printable\n\n--IN\na=\nb\n",
			mp + "--XYZ\nContent-Type: multipart/related; boundary=\"IN\"\nX: quoted-printable\n\n--IN\na=\nb\n",
			-1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string work = join(row.input);
		EXPECT_EQ(work, written(row.work));
		EXPECT_EQ(scan.joined_count, row.result);
		EXPECT_FALSE(scan.multipart_seen);
		EXPECT_FALSE(scan.in_qp_section);
		EXPECT_EQ(scan.boundary(), "");
	}
}

// Only the last piece of a long line holds its "=" and LF.
TEST(JoinSoftBreaks, JoinsLongLines)
{
	std::string long_line(1499, 'x');
	std::string work = join(qp_header + long_line + "=\nend\n");
	EXPECT_EQ(work, written(qp_header + long_line + "end\n"));
	EXPECT_EQ(scan.joined_count, 1);
}

TEST(JoinSoftBreaks, CountsMarkers)
{
	(void)join("A: quoted-printable\n\nquoted-printable\nquoted-printable x quoted-printable\n");
	EXPECT_EQ(scan.qp_marker_count, 3);
}

} // namespace
} // namespace tavlo::passes
