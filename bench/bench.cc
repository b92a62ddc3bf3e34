// Microbenchmarks of the text layer and the three passes over messages held
// in memory, in bytes per second of the bytes each one reads.
//
// Each case is a message as it lies on disk (the join pass reads it) and the
// work file the join pass makes of it (the header and body passes read it),
// so every pass sees what it sees in a real run:
//   dense  UTF-8 Japanese in quoted-printable, an escape every three bytes,
//          paragraphs of 15 soft-broken lines;
//   prose  plain ASCII prose, no escapes, paragraphs of 5 soft-broken lines;
//   long   Japanese paragraphs of 60 soft-broken lines, so each joined line
//          is several pieces long and escapes are cut between pieces;
//   crlf   the prose message with CR LF line ends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "passes/passes.h"
#include "textio/textio.h"

namespace {

using namespace tavlo;

// Small enough to stay in the cache: the copies that stand in for reading
// and writing a file then cost what the kernel's copies from its page cache
// would, and what is measured is the pass, not the memory bus.
constexpr std::size_t message_size = 1 << 20;

// The same pseudo-random bytes on every run.
std::uint32_t next_random(std::uint32_t &state)
{
	state = state * 1664525u + 1013904223u;
	return state >> 8;
}

void append_utf8(std::string &s, char32_t c)
{
	s += static_cast<char>(0xe0 | (c >> 12));
	s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
	s += static_cast<char>(0x80 | (c & 0x3f));
}

// Quoted-printable as a mailer writes it: lines of at most 76 bytes, each
// soft line break "=" and LF, an escape never split by a break.
void append_qp(std::string &out, std::string_view text)
{
	constexpr char hex[] = "0123456789ABCDEF";
	std::size_t column = 0;
	for (char ch : text) {
		auto c = static_cast<unsigned char>(ch);
		if (c == '\n') {
			out += '\n';
			column = 0;
			continue;
		}
		bool plain = c >= 0x20 && c < 0x7f && c != '=';
		std::size_t width = plain ? 1 : 3;
		if (column + width > 75) {
			out += "=\n";
			column = 0;
		}
		if (plain) {
			out += ch;
		} else {
			out += '=';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
		column += width;
	}
}

// A paragraph of Japanese that quoted-printable writes as about `lines`
// soft-broken lines (25 characters make one line of 75 bytes).
std::string japanese_paragraph(std::uint32_t &state, std::size_t lines)
{
	std::string text;
	for (std::size_t i = 0; i < 25 * lines; ++i) {
		std::uint32_t r = next_random(state) % 100;
		if (r < 60)
			append_utf8(text, static_cast<char32_t>(0x3042 + next_random(state) % 80)); // hiragana
		else if (r < 95)
			append_utf8(text, static_cast<char32_t>(0x4e00 + next_random(state) % 2000)); // kanji
		else
			append_utf8(text, U'\u3002');
	}
	return text + "\n";
}

std::string prose_paragraph(std::uint32_t &state, std::size_t lines)
{
	static constexpr std::string_view words[] = {"the", "message", "was", "sent", "to", "all", "of", "our",
		"members", "before", "meeting", "and", "a", "copy", "is", "kept", "in", "archive", "with", "notes",
		"about", "schedule", "for", "next", "week", "please", "reply", "if", "you", "cannot", "attend"};
	std::string text;
	while (text.size() < 75 * lines) {
		text += words[next_random(state) % std::size(words)];
		text += next_random(state) % 12 == 0 ? ". " : " ";
	}
	text.back() = '\n';
	return text;
}

enum class Kind { dense, prose, long_lines, crlf };

// A single-part quoted-printable message of about message_size bytes.
std::string make_message(Kind kind)
{
	std::string message = "From: a@example.org\nSubject: bench\nMIME-Version: 1.0\n"
			      "Content-Type: text/plain; charset=utf-8\n"
			      "Content-Transfer-Encoding: quoted-printable\n\n";
	std::uint32_t state = 12345;
	while (message.size() < message_size) {
		if (kind == Kind::dense)
			append_qp(message, japanese_paragraph(state, 15));
		else if (kind == Kind::long_lines)
			append_qp(message, japanese_paragraph(state, 60));
		else
			append_qp(message, prose_paragraph(state, 5));
		message += '\n';
	}
	if (kind == Kind::crlf) {
		std::string crlf;
		for (char c : message) {
			if (c == '\n')
				crlf += '\r';
			crlf += c;
		}
		message = crlf;
	}
	return message;
}

// The streams are large, so they live here rather than on the stack.
textio::InStream in_stream;
textio::OutStream out_stream;
passes::PassState pass_state;

// Runs the join pass over message into work.
void run_join(std::string_view message, std::string &work)
{
	work.clear();
	passes::reset(pass_state);
	textio::attach(in_stream, message);
	textio::attach(out_stream, &work);
	(void)passes::join_soft_breaks(pass_state, in_stream, out_stream);
	(void)textio::close(out_stream);
}

struct Case {
	std::string message;
	std::string work;
};

const Case &case_of(Kind kind)
{
	static Case cases[4];
	Case &c = cases[static_cast<int>(kind)];
	if (c.message.empty()) {
		c.message = make_message(kind);
		run_join(c.message, c.work);
	}
	return c;
}

void bytes_per_second(benchmark::State &state, std::size_t bytes)
{
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The text layer alone: the message cut into pieces.
void read_pieces(benchmark::State &state, Kind kind)
{
	const Case &c = case_of(kind);
	for (auto _ : state) {
		textio::attach(in_stream, c.message);
		std::size_t total = 0;
		while (std::size_t n = textio::read_piece(in_stream, pass_state.line_buf))
			total += n;
		benchmark::DoNotOptimize(total);
	}
	bytes_per_second(state, c.message.size());
}
BENCHMARK_CAPTURE(read_pieces, dense, Kind::dense);
BENCHMARK_CAPTURE(read_pieces, prose, Kind::prose);
BENCHMARK_CAPTURE(read_pieces, long, Kind::long_lines);
BENCHMARK_CAPTURE(read_pieces, crlf, Kind::crlf);

// The text layer alone: the pieces of the work file written out again, LF
// becoming CR LF.
void put_text(benchmark::State &state, Kind kind)
{
	const Case &c = case_of(kind);
	std::string pieces;
	textio::attach(in_stream, c.work);
	while (std::size_t n = textio::read_piece(in_stream, pass_state.line_buf))
		pieces.append(pass_state.line_buf, n);
	std::string out;
	out.reserve(2 * pieces.size());
	for (auto _ : state) {
		out.clear();
		textio::attach(out_stream, &out);
		std::string_view rest = pieces;
		while (!rest.empty()) {
			std::size_t lf = rest.find('\n');
			std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
			textio::put_text(out_stream, rest.substr(0, n));
			rest.remove_prefix(n);
		}
		(void)textio::close(out_stream);
		benchmark::DoNotOptimize(out.data());
	}
	bytes_per_second(state, pieces.size());
}
BENCHMARK_CAPTURE(put_text, dense, Kind::dense);
BENCHMARK_CAPTURE(put_text, prose, Kind::prose);
BENCHMARK_CAPTURE(put_text, long, Kind::long_lines);
BENCHMARK_CAPTURE(put_text, crlf, Kind::crlf);

void join_pass(benchmark::State &state, Kind kind)
{
	const Case &c = case_of(kind);
	std::string work;
	work.reserve(2 * c.message.size());
	for (auto _ : state)
		run_join(c.message, work);
	bytes_per_second(state, c.message.size());
}
BENCHMARK_CAPTURE(join_pass, dense, Kind::dense);
BENCHMARK_CAPTURE(join_pass, prose, Kind::prose);
BENCHMARK_CAPTURE(join_pass, long, Kind::long_lines);
BENCHMARK_CAPTURE(join_pass, crlf, Kind::crlf);

// The header rewrite pass over a multipart header block.
void header_pass(benchmark::State &state)
{
	std::string header = "Content-Type: multipart/mixed; boundary=\"===============5036453838475867393==\"\n";
	for (int i = 0; header.size() < 4000; ++i)
		header += "Received: from relay" + std::to_string(i) + ".example.org by mx.example.org; Mon, 4 Mar\n";
	header += "Content-Transfer-Encoding: quoted-printable\n\nbody\n";
	std::string out;
	out.reserve(2 * header.size());
	for (auto _ : state) {
		out.clear();
		passes::reset(pass_state);
		textio::attach(in_stream, header);
		textio::attach(out_stream, &out);
		passes::rewrite_header(pass_state, in_stream, out_stream);
		(void)textio::close(out_stream);
	}
	bytes_per_second(state, header.size());
}
BENCHMARK(header_pass);

// The body decode pass over the body of the work file, inside a
// quoted-printable section, as the header pass leaves it.
void decode_pass(benchmark::State &state, Kind kind)
{
	const Case &c = case_of(kind);
	std::string_view body = c.work;
	body.remove_prefix(body.find("\r\n\r\n") + 4);
	std::string out;
	out.reserve(2 * body.size());
	for (auto _ : state) {
		out.clear();
		passes::reset(pass_state);
		pass_state.scan.msg.in_qp_section = true;
		textio::attach(in_stream, body);
		textio::attach(out_stream, &out);
		passes::decode_body(pass_state, in_stream, out_stream);
		(void)textio::close(out_stream);
	}
	bytes_per_second(state, body.size());
}
// The work file always has CR LF line ends, so crlf is prose again here.
BENCHMARK_CAPTURE(decode_pass, dense, Kind::dense);
BENCHMARK_CAPTURE(decode_pass, prose, Kind::prose);
BENCHMARK_CAPTURE(decode_pass, long, Kind::long_lines);

} // namespace

BENCHMARK_MAIN();
