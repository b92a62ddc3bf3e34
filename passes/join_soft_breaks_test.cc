#include <gtest/gtest.h>

#include "passes/passes.h"
#include "tests/pass_runs.h"
#include "tests/text_streams.h"

namespace tavlo::passes {
namespace {

using testing::join;
using testing::new_pass_state;
using testing::written;

const std::string qp_header = "Content-Transfer-Encoding: quoted-printable\n\n";

TEST(JoinSoftBreaks, JoinsOnlyInsideSections)
{
	auto state = new_pass_state();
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
		{"header lines never joined", "Subject: a=\n" + qp_header + "b\n", "Subject: a=\n" + qp_header + "b\n",
			-1},
		{"cr lf input", "Content-Transfer-Encoding: quoted-printable\r\n\r\nab=\r\ncd\r\n",
			qp_header + "abcd\n", 1},
		{"no empty line: all header", "Content-Transfer-Encoding: quoted-printable\nab=\ncd\n",
			"Content-Transfer-Encoding: quoted-printable\nab=\ncd\n", -1},
		{"field name in any case", "content-transfer-encoding : quoted-printable\n\nab=\ncd\n",
			"content-transfer-encoding : quoted-printable\n\nabcd\n", 1},
		{"the encoding named outside its field",
			"X-MIME-Autoconverted: from quoted-printable to 8bit by mx\nContent-Transfer-Encoding: 8bit\n\n"
			"http://e.com/?mc=021201=\nx\n",
			"X-MIME-Autoconverted: from quoted-printable to 8bit by mx\nContent-Transfer-Encoding: 8bit\n\n"
			"http://e.com/?mc=021201=\nx\n",
			0},
		{"the marker in its own letter case only",
			"Received: convert rfc822-to-quoted-printable\nContent-Transfer-Encoding: QUOTED-PRINTABLE\n\nab=\n",
			"Received: convert rfc822-to-quoted-printable\nContent-Transfer-Encoding: QUOTED-PRINTABLE\n\nab=\n",
			0},
		{"= not at line end", qp_header + "a=41 b\n", qp_header + "a=41 b\n", -1},
		{"last line = without lf", qp_header + "ab=", qp_header + "ab=", -1},
		{"the word in the body is text", "S: x\n\nContent-Transfer-Encoding: quoted-printable\nab=\ncd\n",
			"S: x\n\nContent-Transfer-Encoding: quoted-printable\nab=\ncd\n", 0},
		{"multipart: only the qp part is joined",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\n\nab=\ncd\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\nef=\ngh\n--XYZ--\n",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\n\nabcd\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\nef=\ngh\n--XYZ--\n",
			1},
		{"a marker on a boundary line is text",
			mp + "--XYZ Content-Transfer-Encoding: quoted-printable\nab=\ncd\n",
			mp + "--XYZ Content-Transfer-Encoding: quoted-printable\nab=\ncd\n", 0},
		{"multipart without boundary: every line is a boundary line, markers too",
			"Content-Type: multipart/mixed\n\nContent-Transfer-Encoding: quoted-printable\nab=\ncd=\n",
			"Content-Type: multipart/mixed\n\nContent-Transfer-Encoding: quoted-printable\nab=\ncd=\n", 0},
		{"unquoted boundary closes sections at its closing delimiter",
			"Content-Type: multipart/mixed; boundary=abc\n\n--abc\n" + qp_header +
				"q=\nr\n--abc--\ns=\nt\n",
			"Content-Type: multipart/mixed; boundary=abc\n\n--abc\n" + qp_header + "qr\n--abc--\ns=\nt\n",
			1},
		{"nested boundary learned: its delimiter closes the section",
			mp + "--XYZ\nContent-Type: multipart/related; boundary=\"IN\"\n" + qp_header + "--IN\na=\nb\n",
			mp + "--XYZ\nContent-Type: multipart/related; boundary=\"IN\"\n" + qp_header + "--IN\na=\nb\n",
			-1},
		{"part-header lines are never joined",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\nX-Message-Info: 5vMb+oo==\n"
				"Content-Disposition: attachment\n\nab=\ncd\n",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\nX-Message-Info: 5vMb+oo==\n"
				"Content-Disposition: attachment\n\nabcd\n",
			1},
		{"a part header ended by text: the text is joined",
			mp + "--XYZ\nContent-Transfer-Encoding: quoted-printable\nab=\ncd=\n--XYZ\nQQ=\n",
			mp + "--XYZ\nContent-Transfer-Encoding: quoted-printable\nabcd--XYZ\nQQ=\n", 2},
		{"a message enclosing a multipart message",
			"Content-Type: message/rfc822\n\nFrom a@b Mon\nContent-Type: multipart/mixed; boundary=F\n\n--F\n" +
				qp_header + "a=\nb\n--F\nContent-Type: text/plain\n\nQQ=\n--F--\n",
			"Content-Type: message/rfc822\n\nFrom a@b Mon\nContent-Type: multipart/mixed; boundary=F\n\n--F\n" +
				qp_header + "ab\n--F\nContent-Type: text/plain\n\nQQ=\n--F--\n",
			1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string work = join(*state, row.input);
		EXPECT_EQ(work, written(row.work));
		EXPECT_EQ(state->scan.msg.joined_count, row.result);
		EXPECT_FALSE(state->scan.msg.multipart_seen);
		EXPECT_FALSE(state->scan.msg.in_qp_section);
		EXPECT_EQ(state->scan.boundary(), "");
	}
}

// Only the last piece of a long line holds its "=" and LF.
TEST(JoinSoftBreaks, JoinsLongLines)
{
	auto state = new_pass_state();
	std::string long_line(1499, 'x');
	std::string work = join(*state, qp_header + long_line + "=\nend\n");
	EXPECT_EQ(work, written(qp_header + long_line + "end\n"));
	EXPECT_EQ(state->scan.msg.joined_count, 1);
}

TEST(JoinSoftBreaks, CountsMarkers)
{
	auto state = new_pass_state();
	(void)join(*state,
		"Content-Type: multipart/mixed; boundary=B\nContent-Transfer-Encoding: quoted-printable\n"
		"Subject: quoted-printable\n\nquoted-printable\n--B\nContent-Transfer-Encoding: quoted-printable\n\n"
		"quoted-printable\n--B quoted-printable\nContent-Transfer-Encoding:\n quoted-printable\n\n");
	EXPECT_EQ(state->scan.msg.qp_marker_count, 3) << "only pieces of a Content-Transfer-Encoding field";
}

} // namespace
} // namespace tavlo::passes
