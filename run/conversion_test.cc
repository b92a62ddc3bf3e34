#include "run/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "tests/bytes.h"
#include "tests/deadline.h"
#if defined(__linux__)
#include "tests/injected_calls.h"
#endif
#include "tests/pass_runs.h"
#include "tests/temporary_folder.h"

namespace tavlo::run {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;
using testing::same_bytes;
using testing::within_deadline;
using textio::block_size;

// The shape of a generated message.
struct Shape {
	std::size_t size; // about this many bytes of LF text
	bool qp;          // quoted-printable parts; else none, and nothing to join
	bool crlf;        // CR LF line ends
	unsigned seed;
};

// Quoted-printable text as mail has it: soft breaks ending most lines,
// escapes of UTF-8 and of "=", encoded line breaks, now and then a line
// longer than a piece.
std::string qp_text(std::mt19937 &rng, std::size_t size)
{
	static const char *const words[] = {"caf=C3=A9", "=E3=81=82=E3=81=84", "a=3Db", "line=0D=0A", "cr=0D", "plain",
		"mail", "text", "=41=42", "format=flowed", "=", "=4", "x=0Dy", "over"};
	std::string text;
	std::size_t line = 0;
	while (text.size() < size) {
		const char *w = words[rng() % std::size(words)];
		text += w;
		line += std::char_traits<char>::length(w);
		bool long_line = rng() % 200 == 0;
		if (long_line) {
			text.append(1000 + rng() % 2500, static_cast<char>('a' + rng() % 26));
			line = 2000;
		}
		if (line >= 60 + rng() % 16) {
			text += rng() % 4 == 0 ? "\n" : "=\n";
			line = 0;
		} else {
			text += ' ';
			++line;
		}
	}
	return text + "\n";
}

std::string base64_text(std::mt19937 &rng, std::size_t size)
{
	static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string text;
	while (text.size() < size) {
		for (int i = 0; i < 76; ++i)
			text += alphabet[rng() % 64];
		text += '\n';
	}
	return text + "QUI=\n";
}

// A multipart message of about shape.size bytes: quoted-printable text
// parts, a nested alternative of two quoted-printable parts, base64 parts.
std::string message(const Shape &shape)
{
	std::mt19937 rng(shape.seed);
	const char *encoding = shape.qp ? "quoted-printable" : "8bit";
	std::string m = "From: a@example.com\nSubject: message " + std::to_string(shape.seed) +
		"\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_outer\"\n\npreamble\n";
	for (int part = 0; m.size() < shape.size; ++part) {
		std::size_t left = shape.size - std::min(shape.size, m.size());
		std::size_t size = std::min<std::size_t>(left + 1, 2000 + rng() % 300000);
		switch (part % 3) {
		case 0:
			m += std::string(
				     "--=_outer\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: ") +
				encoding + "\n\n" + qp_text(rng, size);
			break;
		case 1: {
			std::string inner = "=_in" + std::to_string(part);
			m += "--=_outer\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\n\n--" +
				inner + "\nContent-Transfer-Encoding: " + encoding + "\n\n" + qp_text(rng, size / 2) +
				"--" + inner + "\nContent-Type: text/html\nContent-Transfer-Encoding: " + encoding +
				"\n\n<p>" + qp_text(rng, size / 2) + "</p>\n--" + inner + "--\n";
			break;
		}
		case 2:
			m += "--=_outer\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
				base64_text(rng, size / 4);
			break;
		}
	}
	m += "--=_outer--\n";
	if (!shape.crlf)
		return m;
	std::string crlf;
	for (char c : m) {
		if (c == '\n')
			crlf += '\r';
		crlf += c;
	}
	return crlf;
}

// One message for one conversion: its files, and an OUTPUT that is there
// before the conversion when `output_there`.
struct Job {
	Shape shape;
	std::string input, output, work;
	bool output_there = false;
};

// Everything a conversion left: the files, the console text and the result.
struct Left {
	bool output_made = false;
	std::string output, work, console;
	bool console_given = true;
	Outcome outcome = Outcome::proceed;
	std::int64_t decoded = 0;
	std::string failed_path;
	int error = 0;
	// How many of the work file's blocks the stage beside took from the
	// ring: every one put there when it ran beside the join, none
	// otherwise.
	std::uint64_t ring_put = 0, ring_taken = 0;
};

const std::string kept_output = "an OUTPUT that was there before\n";

// Converts the job's message with c, as a caller of the core does: INPUT
// opened here, the console a string in memory, or none. OUTPUT is then
// taken away, so that the same job can run again.
Left convert_job(Conversion &c, textio::OutStream *console, const Job &job)
{
	if (job.output_there)
		std::ofstream(job.output, std::ios::binary) << kept_output;
	std::string console_text;
	if (console != nullptr)
		textio::attach(*console, &console_text);
	Request request;
	request.input_name = job.input.c_str();
	request.input = platform::open_read(job.input.c_str());
	request.output_path = job.output.c_str();
	request.work_path = job.work.c_str();
	request.console = console;
	textio::reset(c.ring);
	Result result = convert(c, request);
	if (console != nullptr)
		(void)textio::close(*console);

	Left left;
	left.output_made = fs::exists(job.output);
	left.output = file_contents(job.output);
	left.work = file_contents(job.work);
	left.console = console_text;
	left.console_given = console != nullptr;
	left.outcome = result.outcome;
	left.decoded = result.decoded;
	left.failed_path = result.failed_path != nullptr ? result.failed_path : "";
	left.error = result.error;
	left.ring_put = c.ring.put;
	left.ring_taken = c.ring.taken;
	fs::remove(job.output);
	return left;
}

void expect_same(const Left &got, const Left &alone)
{
	EXPECT_EQ(got.output_made, alone.output_made);
	EXPECT_TRUE(same_bytes(got.output, alone.output)) << "OUTPUT";
	EXPECT_TRUE(same_bytes(got.work, alone.work)) << "the work file";
	if (got.console_given) {
		EXPECT_TRUE(same_bytes(got.console, alone.console)) << "the console";
	}
	EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(alone.outcome));
	EXPECT_EQ(got.decoded, alone.decoded);
	EXPECT_EQ(got.failed_path, alone.failed_path);
	EXPECT_EQ(got.error, alone.error);
	EXPECT_EQ(got.ring_put, alone.ring_put);
}

// The shapes do what they are in the test for: each message ends as
// planned, and one larger than a block has the writing stage beside the
// join, where the platform can read a file back while it is written.
void expect_shape_served(const Job &job, const Left &left)
{
	std::string input = file_contents(job.input);
	Outcome expected = Outcome::converted;
	if (job.output_there)
		expected = Outcome::output_exists;
	else if (!job.shape.qp)
		expected = Outcome::nothing_to_join;
	EXPECT_EQ(static_cast<int>(left.outcome), static_cast<int>(expected));
	bool beside = platform::reads_beside_writes && !job.output_there && input.size() > block_size;
	EXPECT_EQ(left.ring_put > 0, beside) << "the writing stage ran beside the join: " << beside;
	if (expected == Outcome::converted) {
		EXPECT_EQ(left.ring_taken, left.ring_put) << "the stage beside took every block";
		EXPECT_GT(left.decoded, 0);
		EXPECT_TRUE(same_bytes(left.output, testing::rewrite(testing::join(input))))
			<< "OUTPUT and the passes over memory";
	}
	if (job.output_there) {
		EXPECT_EQ(left.output, kept_output);
	}
}

class Conversions : public testing::TemporaryFolder {
      protected:
	[[nodiscard]] std::set<std::string> names_in_dir() const
	{
		std::set<std::string> names;
		for (const auto &entry : fs::directory_iterator(dir))
			names.insert(entry.path().filename().string());
		return names;
	}
};

// Two conversions of different messages on two threads of one process,
// each with its own Conversion and work file, one with a console and one
// with none, and each converting several messages in a row, leave exactly
// what one conversion at a time leaves of the same messages: most of them larger than a block, so that
// reading ahead, writing behind and the writing stage beside the join run
// in both conversions at once.
TEST_F(Conversions, TwoAtOnceLeaveWhatEachLeavesAlone)
{
	struct Plan {
		Shape shape;
		bool output_there;
	};
	constexpr std::size_t kib = 1024;
	constexpr std::size_t mib = 1024 * kib;
	// Row by row, the two threads' messages at about the same time.
	const Plan plans[][2] = {
		{{{3 * mib, true, false, 1}, false}, {{mib, true, true, 2}, false}},
		{{{6 * kib, true, false, 3}, false}, {{5 * block_size / 2, true, false, 4}, false}},
		{{{3 * mib / 2, true, true, 5}, false}, {{4 * kib, false, false, 6}, false}},
		// Nothing to join: the writing stage beside the join is called off.
		{{{5 * block_size, false, false, 7}, false}, {{3 * mib, true, true, 8}, false}},
		{{{2 * mib, true, false, 9}, false}, {{2 * block_size, true, false, 10}, true}},
		{{{block_size / 2, true, true, 11}, false}, {{2 * mib, true, false, 12}, false}},
	};
	constexpr std::size_t rounds = std::size(plans);
	std::vector<Job> jobs[2];
	for (std::size_t round = 0; round < rounds; ++round) {
		for (int t = 0; t < 2; ++t) {
			std::string id = std::to_string(t) + "." + std::to_string(round);
			Job job{plans[round][t].shape, path("in" + id + ".eml"), path("out" + id + ".eml"),
				path("work" + std::to_string(t) + ".tmp"), plans[round][t].output_there};
			std::ofstream(job.input, std::ios::binary) << message(job.shape);
			jobs[t].push_back(job);
		}
	}

	// One at a time, every message through one conversion.
	std::vector<Left> alone[2];
	{
		auto c = new_conversion();
		auto console = std::make_unique<textio::OutStream>();
		for (std::size_t round = 0; round < rounds; ++round) {
			for (int t = 0; t < 2; ++t) {
				const Job &job = jobs[t][round];
				SCOPED_TRACE(job.input);
				Left left = convert_job(*c, console.get(), job);
				expect_shape_served(job, left);
				alone[t].push_back(std::move(left));
			}
		}
	}

	// Two at once, each thread its own conversion, reused for each of its
	// messages; the second has no console, which changes nothing else.
	std::vector<Left> together[2];
	tavlo::testing::within_deadline(
		"two conversions at once",
		[&] {
			// Each worker, once ready, waits for the other. Not std::latch:
			// where there is no futex (MinGW's libstdc++), its wait can miss
			// the last arrival's wake-up, and the test would hang there.
			std::mutex lock;
			std::condition_variable both_ready;
			int ready = 0;
			auto worker = [&](int t) {
				auto c = new_conversion();
				auto console = t == 0 ? std::make_unique<textio::OutStream>() : nullptr;
				{
					std::unique_lock<std::mutex> hold(lock);
					if (++ready == 2)
						both_ready.notify_all();
					both_ready.wait(hold, [&] { return ready == 2; });
				}
				for (const Job &job : jobs[t])
					together[t].push_back(convert_job(*c, console.get(), job));
			};
			std::thread first(worker, 0), second(worker, 1);
			first.join();
			second.join();
		},
		std::chrono::seconds(300));

	for (int t = 0; t < 2; ++t) {
		ASSERT_EQ(together[t].size(), rounds);
		for (std::size_t round = 0; round < rounds; ++round) {
			SCOPED_TRACE(jobs[t][round].input);
			expect_same(together[t][round], alone[t][round]);
		}
	}
	// No temporary output left behind by either.
	std::set<std::string> expected_files;
	for (const auto &list : jobs) {
		for (const Job &job : list)
			expected_files.insert(
				{fs::path(job.input).filename().string(), fs::path(job.work).filename().string()});
	}
	EXPECT_EQ(names_in_dir(), expected_files);
}

#if !defined(_WIN32)
// Text with a `>` added to each line `From ` or `>`...`>From `, as a mail
// folder quotes a message, line by line.
std::string quote_lines(std::string_view text)
{
	std::string out;
	for (std::size_t at = 0; at < text.size();) {
		std::size_t lf = text.find('\n', at);
		std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
		std::string_view line = text.substr(at, end - at);
		std::size_t quotes = line.find_first_not_of('>');
		if (quotes != std::string_view::npos && line.substr(quotes).starts_with("From "))
			out += '>';
		out += line;
		at = end;
	}
	return out;
}

// A message with lines a mail folder quotes: `From ` and `>From ` lines,
// an encoded `=46rom `, and a `From ` line made by joining a soft break.
std::string from_lines_message(std::size_t size)
{
	std::mt19937 rng(36);
	return "From: a@example.com\nMIME-Version: 1.0\nContent-Type: text/plain\n"
	       "Content-Transfer-Encoding: quoted-printable\n\nFrom the start\n>From quoted\n=46rom encoded\n"
	       "Fr=\nom joined\n" +
		qp_text(rng, size) + ">>From the end\n";
}

// A message read from a range of a file holding others, and written into
// an open file after what it holds, gives what a conversion of a file
// holding the message alone gives: the same bytes (quoted, when asked, as
// the message was unquoted), outcome and count, whatever way its text takes
// through the conversion; the file's offset ends past what it wrote.
TEST_F(Conversions, RangeIntoAnOpenFile)
{
	constexpr std::size_t mib = std::size_t{1024} * 1024;
	struct Row {
		const char *name;
		std::string text; // the message as the range holds it
		bool quoting;
		bool work_file;
		int threads;
		Outcome outcome;
	};
	const Row rows[] = {
		{"within a block, with a work file", message({block_size / 2, true, false, 1}), false, true, 4,
			Outcome::converted},
		{"larger, the stage beside", message({3 * mib, true, true, 2}), false, false, 4, Outcome::converted},
		{"From lines, within a block", quote_lines(from_lines_message(2000)), true, true, 4,
			Outcome::converted},
		{"From lines, larger, the stage beside", quote_lines(from_lines_message(3 * mib)), true, false, 4,
			Outcome::converted},
		{"From lines, larger, no thread", quote_lines(from_lines_message(3 * mib)), true, false, 0,
			Outcome::converted},
		{"nothing to join, the stage beside called off", message({3 * mib, false, false, 3}), true, false, 4,
			Outcome::nothing_to_join},
	};
	auto c = new_conversion();
	const std::string head = "the file's bytes before\n";
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The message alone, as it is once unquoted.
		Job alone{{}, path("alone.eml"), path("alone.out"), path("work.tmp"), false};
		{
			auto in = std::make_unique<textio::InStream>();
			textio::attach(*in, row.text);
			in->msg.unquote_from = row.quoting;
			std::string unquoted;
			for (textio::refill(*in); textio::buffered(*in) > 0; textio::refill(*in)) {
				unquoted.append(in->msg.pos, textio::buffered(*in));
				in->msg.pos = in->msg.end;
			}
			std::ofstream(alone.input, std::ios::binary) << unquoted;
		}
		Left expected = convert_job(*c, nullptr, alone);
		ASSERT_EQ(static_cast<int>(expected.outcome), static_cast<int>(row.outcome));
		if (row.quoting)
			expected.output = quote_lines(expected.output);

		const std::string before = "From sender Mon Jan  1 00:00:00 2024\n";
		std::ofstream(path("in.mbox"), std::ios::binary)
			<< before << row.text << "\nFrom next Mon Jan  1 00:00:00 2024\nSubject: next\n\nbody\n";
		std::ofstream(path("out.mbox"), std::ios::binary) << head;
		int into = ::open(path("out.mbox").c_str(), O_RDWR);
		ASSERT_GE(into, 0);
		ASSERT_TRUE(platform::seek(into, head.size()));

		Request request;
		const std::string input = path("in.mbox"), output = path("out.mbox"), spare = dir;
		request.input_name = input.c_str();
		request.input = platform::open_read(input.c_str());
		request.input_range = Range{before.size(), static_cast<std::int64_t>(row.text.size())};
		request.output_path = output.c_str();
		request.output_into = into;
		request.unquote_from = request.quote_from = row.quoting;
		if (row.work_file)
			request.work_path = alone.work.c_str();
		else
			request.fallback_folder = spare.c_str();
		request.threads = row.threads;
		Result result;
		within_deadline(row.name, [&] { result = convert(*c, request); });

		EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(row.outcome));
		EXPECT_EQ(c->ring.reader, row.threads > 0 && row.text.size() > block_size) << "the stage beside";
		if (row.quoting && row.outcome == Outcome::converted) {
			EXPECT_NE(expected.output.find("\n>From joined"), std::string::npos);
		}
		if (row.outcome == Outcome::converted) {
			EXPECT_EQ(result.decoded, expected.decoded);
			EXPECT_EQ(result.written, expected.output.size());
			EXPECT_TRUE(same_bytes(file_contents(output), head + expected.output))
				<< "the file written into";
			EXPECT_EQ(platform::position(into), static_cast<std::int64_t>(head.size() + result.written));
		}
		EXPECT_EQ(::close(into), 0) << "the caller's handle stays open";
		fs::remove(output);
	}
}
#endif

#if !defined(_WIN32)
// A resource limit of the process, lowered for as long as it lives; none
// for a negative resource. SIGXFSZ is ignored meanwhile, as a run has it.
class ProcessLimit {
      public:
	ProcessLimit(int which, rlim_t to) : resource(which)
	{
		if (resource < 0)
			return;
		EXPECT_EQ(getrlimit(resource, &before), 0);
		rlimit lowered = before;
		lowered.rlim_cur = to;
		EXPECT_EQ(setrlimit(resource, &lowered), 0);
		old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
	}
	~ProcessLimit()
	{
		if (resource < 0)
			return;
		(void)setrlimit(resource, &before);
		(void)std::signal(SIGXFSZ, old_xfsz);
	}
	ProcessLimit(const ProcessLimit &) = delete;
	ProcessLimit &operator=(const ProcessLimit &) = delete;

      private:
	int resource;
	rlimit before{};
	void (*old_xfsz)(int) = SIG_DFL;
};

// Every descriptor the process may open taken but `left` of them, for as
// long as it lives; none taken for a negative count. The limit is lowered
// first, so that a few hundred descriptors fill it.
class DescriptorsTaken {
      public:
	explicit DescriptorsTaken(int left) : limit(left < 0 ? -1 : RLIMIT_NOFILE, 256)
	{
		if (left < 0)
			return;
		for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
			taken.push_back(fd);
		EXPECT_EQ(errno, EMFILE);
		for (int i = 0; i < left && !taken.empty(); ++i) {
			::close(taken.back());
			taken.pop_back();
		}
	}
	~DescriptorsTaken()
	{
		for (int fd : taken)
			::close(fd);
	}
	DescriptorsTaken(const DescriptorsTaken &) = delete;
	DescriptorsTaken &operator=(const DescriptorsTaken &) = delete;

      private:
	ProcessLimit limit;
	std::vector<int> taken;
};

// Each way a conversion fails that a test can bring about for real, with
// the files, rights and limits of the process: its outcome, the file it
// names and the system's error, none (0) for a refusal of the tool's own.
// The failures that only a failing system brings about, in the midst of
// the work file's read-back, the output and its publishing, are the next
// test's, by injection.
TEST_F(Conversions, EachFailureNamesItsOutcomePathAndError)
{
	// A message to convert, its files and how the conversion is asked for,
	// as a row arranges them.
	struct Scene {
		std::string input, output, work;
		Request request;
	};
	enum Named { nothing, input, work, output };
	struct Row {
		const char *name;
		void (*arrange)(Scene &); // before the conversion: files, request
		Outcome outcome;
		Named path;
		int error;
		int limit = -1;              // a resource limited during the conversion
		rlim_t limit_to = 0;         // to this
		bool one_descriptor = false; // a single descriptor left to open
		bool as_root = false;        // can be arranged as root alone
	};
	static const Row rows[] = {
		{"OUTPUT there already", [](Scene &s) { std::ofstream(s.output) << kept_output; },
			Outcome::output_exists, output, 0},
		{"INPUT cannot be read",
			[](Scene &s) {
				(void)platform::close(s.request.input);
				s.request.input = ::open(s.input.c_str(), O_WRONLY | O_CLOEXEC);
			},
			Outcome::cannot_read_input, input, EBADF},
		{"INPUT is the work file",
			[](Scene &s) {
				fs::copy_file(s.input, s.work);
				(void)platform::close(s.request.input);
				s.request.input = platform::open_read(s.work.c_str());
			},
			Outcome::input_is_work, work, 0},
		{"the work file's folder missing", [](Scene &s) { s.work = s.work + ".d/work.tmp"; },
			Outcome::cannot_open_work, work, ENOENT},
		{"the work file a FIFO", [](Scene &s) { ASSERT_EQ(mkfifo(s.work.c_str(), 0600), 0); },
			Outcome::work_not_plain_file, work, 0},
		{"the work file with a second name",
			[](Scene &s) {
				std::ofstream(s.work) << "left";
				fs::create_hard_link(s.work, s.work + ".second");
			},
			Outcome::work_other_links, work, 0},
		{"the work file another user's",
			[](Scene &s) {
				std::ofstream(s.work) << "left";
				ASSERT_EQ(::chown(s.work.c_str(), 65534, 65534), 0);
			},
			Outcome::work_other_owner, work, 0, -1, 0, false, true},
		{"no second handle to the work file", [](Scene &) {}, Outcome::cannot_duplicate_work, work, EMFILE, -1,
			0, true},
		{"the work file cannot grow", [](Scene &) {}, Outcome::cannot_write_work, work, EFBIG, RLIMIT_FSIZE,
			4096},
		{"no OUTPUT named", [](Scene &s) { s.request.output_path = nullptr; }, Outcome::no_output, nothing, 0},
		{"OUTPUT's folder missing", [](Scene &s) { s.output = s.output + ".d/out.eml"; },
			Outcome::cannot_create_output, output, ENOENT},
		{"OUTPUT cannot grow", [](Scene &s) { s.work.clear(); }, Outcome::cannot_write_output, output, EFBIG,
			RLIMIT_FSIZE, 4096},
	};
	const std::string text = message({std::size_t{64} * 1024, true, false, 3});
	auto c = new_conversion();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		if (row.as_root && geteuid() != 0) {
			std::cout << "skipped, needs root: " << row.name << '\n';
			continue;
		}
		fs::remove_all(dir);
		fs::create_directory(dir);
		Scene scene{path("in.eml"), path("out.eml"), path("work.tmp"), Request{}};
		std::ofstream(scene.input, std::ios::binary) << text;
		scene.request.input_name = scene.input.c_str();
		scene.request.input = platform::open_read(scene.input.c_str());
		ASSERT_NE(scene.request.input, platform::no_handle);
		scene.request.output_path = "";
		row.arrange(scene);
		if (scene.request.output_path != nullptr)
			scene.request.output_path = scene.output.c_str();
		scene.request.work_path = scene.work.empty() ? nullptr : scene.work.c_str();

		Result result;
		{
			// A file grown past the limit fails its write, as a full disk
			// would, rather than ending the process.
			ProcessLimit limit(row.limit, row.limit_to);
			DescriptorsTaken taken(row.one_descriptor ? 1 : -1);
			result = convert(*c, scene.request);
		}
		EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(row.outcome));
		const std::string named[] = {"", scene.input, scene.work, scene.output};
		EXPECT_EQ(result.failed_path != nullptr ? result.failed_path : "", named[row.path]);
		EXPECT_EQ(result.error, row.error);
		EXPECT_EQ(fs::exists(scene.output), row.outcome == Outcome::output_exists) << "OUTPUT left";
	}
}

#if defined(__linux__)
// Each way a conversion fails that only a failing system brings about: a
// disk that fails a read, a write or a close, a descriptor lost, a folder
// that refuses a name, an open file that cannot be seeked. The call fails
// once, inside this process (tests/injected_calls.h); the outcome, the file
// it names, the system's error and what is left in the folder are the
// conversion's.
TEST_F(Conversions, EachInjectedFailureNamesItsOutcomePathAndError)
{
	using testing::Call;
	enum Named { nothing, work, output, hidden };
	enum Size { small, beside };         // within a block; large, the writing stage beside the join
	enum Into { own_output, open_file }; // OUTPUT made and published; written into the caller's open file
	struct Row {
		const char *name;
		Call call;
		Named target; // the file the call is made on (nothing: any; output: unnamed)
		int skip;     // calls of it that go through first
		int error;
		Size size;
		Into into;
		Outcome outcome;
		Named path;
		Named left;             // besides INPUT and the work file
		Call also = Call::read; // a second call to fail, where also_error is set
		int also_error = 0;
	};
	static const Row rows[] = {
		{"the work file not read back", Call::read, work, 0, EIO, small, own_output, Outcome::cannot_read_work,
			work, nothing},
		{"the work file not rewound", Call::rewind, work, 0, EIO, small, own_output,
			Outcome::cannot_rewind_work, work, nothing},
		{"no handle to read the work file back", Call::duplicate, work, 1, EMFILE, small, own_output,
			Outcome::cannot_duplicate_work, work, nothing},
		{"OUTPUT's write fails", Call::write, output, 0, EIO, small, own_output, Outcome::cannot_write_output,
			output, nothing},
		{"OUTPUT's write fails beside the join", Call::write, output, 0, ENOSPC, beside, own_output,
			Outcome::cannot_write_output, output, nothing},
		{"OUTPUT's close fails", Call::close, output, 0, EIO, small, own_output, Outcome::cannot_write_output,
			output, nothing},
		{"OUTPUT's close fails beside the join", Call::close, output, 0, EIO, beside, own_output,
			Outcome::cannot_write_output, output, nothing},
		{"OUTPUT's name refused", Call::link, nothing, 0, EIO, small, own_output, Outcome::cannot_write_output,
			output, nothing},
		{"OUTPUT's name taken meanwhile", Call::link, nothing, 0, EEXIST, small, own_output,
			Outcome::output_exists, output, nothing},
		{"the hidden temporary not removed after its link", Call::unnamed, nothing, 0, EOPNOTSUPP, small,
			own_output, Outcome::temporary_left, hidden, hidden, Call::unlink, EPERM},
		{"the open file's offset not told", Call::tell, output, 0, ESPIPE, small, open_file,
			Outcome::cannot_write_output, output, output},
		{"the open file not cut where the output starts", Call::cut, output, 0, EIO, small, open_file,
			Outcome::cannot_write_output, output, output},
		{"no second handle to the open file", Call::duplicate, output, 0, EMFILE, small, open_file,
			Outcome::cannot_write_output, output, output},
	};
	const std::string texts[] = {message({std::size_t{64} * 1024, true, false, 5}),
		message({std::size_t{3} * 1024 * 1024, true, false, 6})};
	auto c = new_conversion();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fs::remove_all(dir);
		fs::create_directory(dir);
		const std::string in = path("in.eml"), out = path("out.eml"), work_file = path("work.tmp");
		std::ofstream(in, std::ios::binary) << texts[row.size];
		// The work file there already, so that a call can be aimed at it.
		std::ofstream(work_file) << "left";
		Request request;
		request.input_name = in.c_str();
		request.input = platform::open_read(in.c_str());
		ASSERT_NE(request.input, platform::no_handle);
		request.output_path = out.c_str();
		request.work_path = work_file.c_str();
		// An unnamed temporary where the system makes one, as both tools ask.
		request.publish.unnamed = true;
		int into = -1;
		if (row.into == open_file) {
			// What an output started before wrote there, to be cut away.
			std::ofstream(out) << "an earlier try";
			into = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
			ASSERT_GE(into, 0);
			request.output_into = into;
		}
		// The file a call is aimed at: the work file, OUTPUT where it is the
		// caller's open file, else the unnamed temporary; any, for calls on
		// names.
		const std::string named[] = {"", work_file, out, ""};
		std::string target = row.target == work || (row.target == output && into >= 0) ? named[row.target] : "";
		testing::inject(row.call, testing::Target{target}, row.skip, row.error);
		if (row.also_error != 0)
			testing::inject(row.also, testing::Target{}, 0, row.also_error);
		Result result = convert(*c, request);
		EXPECT_EQ(testing::clear_injection(), row.also_error != 0 ? 2 : 1) << "the calls failed";
		(void)platform::close(request.input);
		if (into >= 0)
			::close(into);

		EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(row.outcome));
		std::string failed = result.failed_path != nullptr ? result.failed_path : "";
		if (row.path == hidden)
			EXPECT_TRUE(failed.starts_with(path(".out.eml."))) << failed;
		else
			EXPECT_EQ(failed, named[row.path]);
		EXPECT_EQ(result.error, row.error == EEXIST ? 0 : row.also_error != 0 ? row.also_error : row.error);
		std::set<std::string> expected = {"in.eml", "work.tmp"};
		if (row.left == output || row.outcome == Outcome::temporary_left)
			expected.insert("out.eml");
		std::set<std::string> names = names_in_dir();
		if (row.left == hidden) {
			auto hidden_name = std::find_if(names.begin(), names.end(),
				[](const std::string &n) { return n.starts_with(".out.eml."); });
			ASSERT_NE(hidden_name, names.end()) << "the hidden temporary left";
			names.erase(hidden_name);
		}
		EXPECT_EQ(names, expected) << "nothing else left";
	}
}
#endif
#endif

#if !defined(_WIN32)
// tavlo-folder, the one caller that asks for no work file, is built for
// POSIX systems alone.
//
// A conversion asked for no work file gives the OUTPUT, console and result
// of one with a work file, however its text reaches the writing stage: held
// in the ring (within one block), beside the join on a thread (larger, or
// larger than its size said: a FIFO, as a file still growing), or where no
// thread may start, through a work file taken after all (unnamed in the
// fallback folder, or the named fallback), its blocks spilled there when
// the ring filled first. Nothing is left in the fallback folder but a
// named fallback. A named fallback that is no plain file fails the
// conversion, which says so.
TEST_F(Conversions, NoWorkFile)
{
	enum Fallback { unnamed, named, missing, refused };
	struct Row {
		const char *name;
		std::size_t size;
		int threads;
		Fallback fallback;
		Outcome outcome;
		bool fifo;
		bool beside; // the stage ran beside the join
	};
	constexpr std::size_t mib = std::size_t{1024} * 1024;
	const Row rows[] = {
		{"within one block: held in the ring", block_size / 2, 1, unnamed, Outcome::converted, false, false},
		{"larger: the stage beside", 3 * mib, 1, unnamed, Outcome::converted, false, true},
		{"larger than its size said: the stage starts when the ring fills", 3 * mib, 1, unnamed,
			Outcome::converted, true, true},
		{"no thread: an unnamed work file after all", 3 * mib, 0, unnamed, Outcome::converted, false, false},
		{"no thread, larger than said: the ring spilled into it", 3 * mib, 0, unnamed, Outcome::converted, true,
			false},
		{"no thread, no unnamed files: the named fallback", 3 * mib, 0, named, Outcome::converted, false,
			false},
		{"no thread, no fallback to be made", 3 * mib, 0, missing, Outcome::cannot_write_work, false, false},
		{"no thread, the named fallback a FIFO", 3 * mib, 0, refused, Outcome::work_not_plain_file, false,
			false},
		{"no thread, within one block: no work file needed", block_size / 2, 0, missing, Outcome::converted,
			false, false},
	};
	auto c = new_conversion();
	auto console = std::make_unique<textio::OutStream>();
	const std::string spare = path("spare");
	fs::create_directory(spare);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string text = message({row.size, true, row.size % 2 == 0, 7});
		Job job{{row.size, true, false, 7}, path("in.eml"), path("out.eml"), path("work.tmp"), false};
		std::ofstream(job.input, std::ios::binary) << text;
		Left with_work = convert_job(*c, console.get(), job);
		ASSERT_EQ(static_cast<int>(with_work.outcome), static_cast<int>(Outcome::converted));

		const std::string input = row.fifo ? path("in.fifo") : job.input;
		if (row.fifo) {
			fs::remove(input);
			ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
		}
		std::thread feed;
		if (row.fifo)
			feed = std::thread([&] { std::ofstream(input, std::ios::binary) << text; });
		std::string console_text;
		textio::attach(*console, &console_text);
		Request request;
		request.input_name = job.input.c_str();
		request.input = platform::open_read(input.c_str());
		request.output_path = job.output.c_str();
		const std::string named_path = spare + "/0.tmp";
		const std::string missing_path = path("no-such-folder");
		request.fallback_folder = row.fallback == missing ? missing_path.c_str() : spare.c_str();
		if (row.fallback == named || row.fallback == refused)
			request.fallback_path = named_path.c_str();
		if (row.fallback == refused) {
			ASSERT_EQ(mkfifo(named_path.c_str(), 0600), 0);
		}
		request.threads = row.threads;
		request.console = console.get();
		Result result;
		within_deadline(row.name, [&] { result = convert(*c, request); });
		if (feed.joinable())
			feed.join();
		(void)textio::close(*console);

		EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(row.outcome));
		EXPECT_EQ(c->ring.reader, row.beside) << "the stage beside the join";
		if (row.outcome == Outcome::converted) {
			EXPECT_TRUE(same_bytes(file_contents(job.output), with_work.output)) << "OUTPUT";
			EXPECT_TRUE(same_bytes(console_text, with_work.console)) << "the console";
			EXPECT_EQ(result.decoded, with_work.decoded);
		} else if (row.fallback == refused) {
			EXPECT_FALSE(fs::exists(job.output));
			EXPECT_STREQ(result.failed_path, named_path.c_str());
			EXPECT_EQ(result.error, 0) << "a refusal of the tool's own";
			fs::remove(named_path);
		} else {
			EXPECT_FALSE(fs::exists(job.output));
			EXPECT_STREQ(result.failed_path, missing_path.c_str());
			EXPECT_EQ(result.error, ENOENT);
		}
		if (row.fallback == named) {
			EXPECT_TRUE(same_bytes(file_contents(named_path), with_work.work)) << "the named fallback";
			fs::remove(named_path);
		}
		EXPECT_TRUE(fs::is_empty(spare)) << "an unnamed work file left a name";
		fs::remove(job.output);
		fs::remove(input);
	}
}
#endif

} // namespace
} // namespace tavlo::run
