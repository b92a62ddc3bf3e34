#include <gtest/gtest.h>

#include "passes/passes.h"
#include "tests/pass_runs.h"
#include "tests/text_streams.h"

namespace tavlo::passes {
namespace {

using testing::new_pass_state;
using testing::rewrite;
using testing::written;

TEST(RewriteHeader, RelabelsTypeAndMarkers)
{
	auto state = new_pass_state();
	struct Row {
		const char *name;
		std::string header;   // work-file header block, as text
		std::string expected; // output, as text
		std::string boundary;
		bool multipart, in_qp;
	};
	const Row rows[] = {
		{"boundary on the same line", "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"XYZ\"\n\n", "XYZ", true, false},
		{"boundary on the next line", "Content-Type: multipart/related;\n\tboundary=\"XYZ\"\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"XYZ\"\n\n", "XYZ", true, false},
		{"parameters before the boundary dropped",
			"Content-Type: multipart/mixed; charset=x; type=y; boundary=abc\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=abc\n\n", "abc", true, false},
		{"boundary right after the slash", "Content-Type: multipart/boundary=\"B\"\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"B\"\n\n", "B", true, false},
		{"no boundary: the line ends there", "Content-Type: multipart/mixed; charset=x\n\n",
			"Content-Type: multipart/alternative;\n\n", "", true, false},
		{"alternative itself is rewritten", "Content-Type: multipart/alternative; boundary=\"q\"\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"q\"\n\n", "q", true, false},
		{"single part marker", "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n",
			"Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\n", "", false, true},
		{"only the first marker of a line", "Content-Transfer-Encoding: quoted-printable quoted-printable\n\n",
			"Content-Transfer-Encoding: 7bit quoted-printable\n\n", "", false, true},
		{"a marker on a continuation line", "Content-Transfer-Encoding:\n\tquoted-printable\n\n",
			"Content-Transfer-Encoding:\n\t7bit\n\n", "", false, true},
		{"the encoding's name in other fields",
			"Received: convert rfc822-to-quoted-printable\nSubject: quoted-printable\n"
			"Content-Transfer-Encoding: QUOTED-PRINTABLE\n\n",
			"Received: convert rfc822-to-quoted-printable\nSubject: quoted-printable\n"
			"Content-Transfer-Encoding: QUOTED-PRINTABLE\n\n",
			"", false, false},
		{"multipart outside the content type",
			"X-Spamd-Result: MIME_GOOD(-0.10)[multipart/alternative,x]\nContent-Type: multipart/mixed; boundary=\"B\"\n\n",
			"X-Spamd-Result: MIME_GOOD(-0.10)[multipart/alternative,x]\nContent-Type: multipart/alternative;\n"
			"\tboundary=\"B\"\n\n",
			"B", true, false},
		{"type, subtype and key in other letter case", "content-type: MULTIPART/MIXED; Boundary=\"B\"\n\n",
			"content-type: MULTIPART/alternative;\n\tBoundary=\"B\"\n\n", "B", true, false},
		{"a root type after a type in other case",
			"Content-Type: Multipart/related;\n\ttype=\"multipart/alternative\";\n\tboundary=R\n\n",
			"Content-Type: Multipart/alternative;\n\ttype=\"multipart/alternative\";\n\tboundary=R\n\n",
			"R", true, false},
		{"other case is no marker", "Content-Transfer-Encoding: Quoted-Printable\n\n",
			"Content-Transfer-Encoding: Quoted-Printable\n\n", "", false, false},
		{"other lines byte for byte", "From: a@b\nSubject: =?ISO-2022-JP?B?GyRC?=\n\n",
			"From: a@b\nSubject: =?ISO-2022-JP?B?GyRC?=\n\n", "", false, false},
		{"only the first multipart line: a related message's root type",
			"Content-Type: multipart/related;\n\ttype=\"multipart/alternative\";\n"
			"\tboundary=\"=====================_715157131==_.REL\"\n\n",
			"Content-Type: multipart/alternative;\n\ttype=\"multipart/alternative\";\n"
			"\tboundary=\"=====================_715157131==_.REL\"\n\n",
			"=====================_715157131==_.REL", true, false},
		{"a second content type copied, its boundary still taken, the word in it no marker",
			"Content-Type: multipart/mixed; boundary=\"A\"\nContent-Type: multipart/related; boundary=\"B\" quoted-printable\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"A\"\nContent-Type: multipart/related; boundary=\"B\" quoted-printable\n\n",
			"B", true, false},
		{"a boundary outside the content type is not taken",
			"Content-Type: multipart/mixed; boundary=\"A\"\nX-Note: boundary=\"B\"\n\n",
			"Content-Type: multipart/alternative;\n\tboundary=\"A\"\nX-Note: boundary=\"B\"\n\n", "A", true,
			false},
		{"no empty line", "Subject: x\nContent-Type: multipart/mixed\nbody\n",
			"Subject: x\nContent-Type: multipart/alternative;\nbody\n", "", true, false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(rewrite(*state, row.header), written(row.expected));
		EXPECT_EQ(state->scan.boundary(), row.boundary);
		EXPECT_EQ(state->scan.msg.multipart_seen, row.multipart);
		EXPECT_EQ(state->scan.msg.in_qp_section, row.in_qp);
	}
}

// The pass stops after the empty line; what follows is the body's.
TEST(RewriteHeader, StopsAtTheEmptyLine)
{
	auto state = new_pass_state();
	std::string output = rewrite(*state,
		"Content-Type: multipart/mixed; boundary=\"B\"\n\n"
		"Content-Type: multipart/mixed; boundary=\"C\"\n--B\n");
	EXPECT_EQ(output,
		written("Content-Type: multipart/alternative;\n\tboundary=\"B\"\n\n"
			"Content-Type: multipart/mixed; boundary=\"C\"\n--B\n"));
	EXPECT_EQ(state->scan.boundary(), "B");
}

} // namespace
} // namespace tavlo::passes
