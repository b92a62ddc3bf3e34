// The three passes over files, through the streams' threads, against the
// same passes over bytes in memory: whatever falls on a block edge of a
// file, the bytes are the same.
#include "passes/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "tests/bytes.h"
#include "tests/deadline.h"
#include "tests/pass_runs.h"
#include "tests/temporary_folder.h"

namespace tavlo::passes {
namespace {

using testing::file_contents;
using testing::same_bytes;
using textio::block_size;
using textio::piece_max;

// Where a stream's block edges fall: INPUT as stored, the work file as
// stored (CR LF line ends), and the text the output stream cuts into
// blocks before it adds the CR of each line end.
enum class View { input, work, output };

// The offset, in view, of the byte that follows prefix, a start of a
// message.
std::size_t offset_after(const std::string &prefix, View view)
{
	switch (view) {
	case View::input:
		return prefix.size();
	case View::work:
		return testing::join(prefix).size();
	case View::output:
		break;
	}
	std::string out = testing::rewrite(testing::join(prefix));
	return out.size() - static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// Text with each LF made the given line end.
std::string with_ends(std::string_view text, std::string_view nl)
{
	std::string out;
	for (char c : text) {
		if (c == '\n')
			out += nl;
		else
			out += c;
	}
	return out;
}

// Appends plain lines to message, which ends in a line end, and then
// before, so that the byte after before lies at target in view. Each byte
// added to a plain line moves what follows by one byte in every view, and
// each line end by its size there, so the offset is found once, without
// the lines.
::testing::AssertionResult place(
	std::string &message, std::string_view nl, View view, std::size_t target, const std::string &before)
{
	const std::size_t width = 70;
	const std::size_t nl_cost = view == View::input ? nl.size() : view == View::work ? 2 : 1;
	std::size_t at = offset_after(message + before, view);
	// Room for at least one line, so that its length can be set exactly.
	if (at + width + nl_cost > target)
		return ::testing::AssertionFailure() << "target " << target << " is behind " << at;
	std::size_t gap = target - at;
	std::size_t lines = gap / (width + nl_cost) - 1;
	std::size_t last = gap - lines * (width + nl_cost) - nl_cost;
	for (std::size_t i = 0; i < lines; ++i)
		message += std::string(width, 'x').append(nl);
	message += std::string(last, 'x').append(nl);
	message += before;
	return ::testing::AssertionSuccess();
}

// The streams and pass states of one run of the passes over files, as a
// conversion holds them.
struct FileRun {
	PassState join, write;
	textio::InStream input, work_reader;
	textio::OutStream work_writer, output;
	textio::Ring ring;
	textio::StageThread beside;
};

void write_passes(FileRun &r)
{
	rewrite_header(r.write, r.work_reader, r.output);
	decode_body(r.write, r.work_reader, r.output);
}

void write_beside(void *arg) { write_passes(*static_cast<FileRun *>(arg)); }

// What a run of the three passes gives.
struct Passed {
	std::string work, output;
	std::int64_t joined = 0, decoded = 0;
};

// A feature of a message, placed at and around block edges.
struct EdgeRow {
	const char *name;
	std::string before, after;    // the first byte of after goes at the edge, or near it
	std::int64_t joined, decoded; // each time it is placed
};

const std::string qp_part = "--B\nContent-Transfer-Encoding: quoted-printable\n\n";

class PassesOverFiles : public testing::TemporaryFolder {
      protected:
	void SetUp() override
	{
		TemporaryFolder::SetUp();
		run = std::make_unique<FileRun>();
	}

	// The join pass from a file into the work file, then the header and
	// body passes from the work file into the output file: after the join,
	// or beside it on a thread of their own, taking the work file's blocks
	// from the ring as they are written.
	void over_files(const std::string &message, bool beside, Passed &passed)
	{
		const std::string in = path("in.eml"), work = path("work.tmp"), out = path("out.eml");
		std::ofstream(in, std::ios::binary) << message;
		FileRun &r = *run;
		platform::Handle input = platform::open_read(in.c_str());
		platform::WorkStatus work_status;
		platform::Handle lock = platform::open_work_locked(work.c_str(), work_status);
		// The output file only needs to be a plain file, written over as
		// the work file is.
		platform::Handle out_lock = platform::open_work_locked(out.c_str(), work_status);
		ASSERT_NE(input, platform::no_handle);
		ASSERT_NE(lock, platform::no_handle);
		ASSERT_NE(out_lock, platform::no_handle);
		textio::attach(r.input, input);
		textio::attach_over(r.work_writer, platform::duplicate(lock));
		textio::attach_over(r.output, platform::duplicate(out_lock));
		reset(r.join);
		reset(r.write);
		if (beside) {
			textio::hand_over(r.work_writer, r.ring);
			textio::attach(r.work_reader, r.ring);
			ASSERT_TRUE(textio::start_stage(r.beside, write_beside, &r, r.ring));
		}
		passed.joined = join_soft_breaks(r.join, r.input, r.work_writer);
		EXPECT_TRUE(textio::close(r.work_writer));
		if (beside) {
			textio::await_stage(r.beside);
		} else {
			platform::Handle back = platform::duplicate(lock);
			ASSERT_TRUE(platform::rewind(back));
			textio::attach_own_work(r.work_reader, back);
			write_passes(r);
		}
		EXPECT_TRUE(textio::close(r.output));
		EXPECT_FALSE(r.input.msg.failed);
		EXPECT_FALSE(r.work_reader.msg.failed);
		passed.decoded = r.write.scan.msg.decoded_count;
		textio::release(r.work_reader);
		textio::release(r.input);
		platform::close_work_lock(lock);
		platform::close_work_lock(out_lock);
		passed.work = file_contents(work);
		passed.output = file_contents(out);
		if (beside) {
			EXPECT_GT(r.ring.put, 0u);
			EXPECT_EQ(r.ring.taken, r.ring.put) << "the stage beside took every block of the work file";
		}
	}

	void expect_same_at_edges(std::span<const EdgeRow> rows);

	std::unique_ptr<FileRun> run;
};

// Each row's feature at and around block edges, in a message with LF and
// one with CR LF line ends: the passes over files give the bytes and
// counts that the passes over memory give, and those the row expects.
void PassesOverFiles::expect_same_at_edges(std::span<const EdgeRow> rows)
{
	// Each feature is placed three times in a message: at the edge of the
	// input's first block, which the reader fills itself, and at the edge
	// between the second and third block of the work file and of the
	// output, which the threads read ahead and write behind.
	struct Edge {
		View view;
		std::size_t at;
	};
	const Edge edges[] = {{View::input, block_size}, {View::work, 2 * block_size}, {View::output, 2 * block_size}};
	const std::string head = "Content-Type: multipart/mixed; boundary=\"B\"\n\n" + qp_part;
	const std::string tail = "end\n--B\nContent-Transfer-Encoding: base64\n\nQUI=\n--B--\n";
	auto passed = std::make_unique<Passed>();
	auto state = testing::new_pass_state();
	for (const EdgeRow &row : rows) {
		for (std::string_view nl : {"\n", "\r\n"}) {
			// The edge before each byte of the feature's first line, the
			// one after it and the one before the feature.
			const int reach =
				static_cast<int>(with_ends(row.after.substr(0, row.after.find('\n') + 1), nl).size());
			for (int shift = -reach; shift <= 1; ++shift) {
				SCOPED_TRACE(std::string(row.name) + (nl.size() == 1 ? ", LF" : ", CR LF") +
					", shift " + std::to_string(shift));
				std::string message = with_ends(head, nl);
				for (const Edge &edge : edges) {
					ASSERT_TRUE(place(message, nl, edge.view,
						static_cast<std::size_t>(static_cast<std::ptrdiff_t>(edge.at) + shift),
						with_ends(row.before, nl)));
					message += with_ends(row.after, nl);
				}
				message += with_ends(std::string(2000, 'z') + "\n" + tail, nl);

				std::string work = testing::join(*state, message);
				std::int64_t joined = state->scan.msg.joined_count;
				std::string output = testing::rewrite(*state, work);
				std::int64_t decoded = state->scan.msg.decoded_count;
				EXPECT_EQ(joined, row.joined == 0 ? -1 : 3 * row.joined);
				EXPECT_EQ(decoded, 3 * row.decoded);

				for (bool beside : {false, true}) {
					if (beside && !platform::reads_beside_writes)
						continue;
					SCOPED_TRACE(beside ? "beside the join" : "after the join");
					testing::within_deadline(
						"the passes over files", [&] { over_files(message, beside, *passed); });
					EXPECT_TRUE(same_bytes(passed->work, work)) << "the work file";
					EXPECT_TRUE(same_bytes(passed->output, output)) << "the output";
					EXPECT_EQ(passed->joined, joined);
					EXPECT_EQ(passed->decoded, decoded);
				}
			}
		}
	}
}

TEST_F(PassesOverFiles, SoftBreaksAtBlockEdges)
{
	const EdgeRow rows[] = {
		{"soft line break", "soft", "=\nbreak\n", 1, 0},
		{"soft line break ending a line of one whole piece", std::string(piece_max - 2, 'y'), "=\nnext\n", 1,
			0},
		{"= ending a piece, its LF the next: no soft break", std::string(piece_max - 1, 'y'), "=\nnext\n", 0,
			0},
	};
	expect_same_at_edges(rows);
}

TEST_F(PassesOverFiles, EscapesAtBlockEdges)
{
	const EdgeRow rows[] = {
		{"escape", "a", "=41b\n", 0, 1},
		{"escapes of one character", "a", "=E3=81=82\n", 0, 3},
		{"encoded CR, then a line end", "a", "=0D\nnext\n", 0, 1},
		{"encoded CR LF", "a", "=0D=0A\nnext\n", 0, 2},
	};
	expect_same_at_edges(rows);
}

// The 1,023-byte piece cut and the block edge at the same place.
TEST_F(PassesOverFiles, EscapesCutByThePieceAtBlockEdges)
{
	const EdgeRow rows[] = {
		{"escape cut by the piece after its =", std::string(piece_max - 1, 'y'), "=E3=81\n", 0, 2},
		{"encoded CR cut by the piece, then a line end", std::string(piece_max - 2, 'y'), "=0D\nnext\n", 0, 1},
		{"encoded CR ending the piece, the line end the next", std::string(piece_max - 3, 'y'), "=0D\nnext\n",
			0, 1},
	};
	expect_same_at_edges(rows);
}

TEST_F(PassesOverFiles, BoundaryLinesAtBlockEdges)
{
	const EdgeRow rows[] = {
		{"boundary line", "", qp_part, 0, 0},
		{"boundary piece after an encoded CR held back at the piece cut",
			std::string(piece_max - 3, 'y') + "=0D", qp_part, 0, 1},
		{"nested boundary learned", "",
			"--B\nContent-Type: multipart/alternative; boundary=\"N\"\n\n--N\n"
			"Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak =41\n",
			1, 1},
	};
	expect_same_at_edges(rows);
}

} // namespace
} // namespace tavlo::passes
