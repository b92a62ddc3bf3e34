// What the run says: the progress line, the summary with the verbose lines
// before it, and a dry run's listing. The tool's own
// lines are Shift_JIS; they are shown in the locale's charset through
// iconv(3), the path inside them as its bytes, as the names are.
#include "folder/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace tavlo::folder {

namespace {

// Text in Shift_JIS, in the locale's charset; where the locale cannot
// show all of it, every byte beyond ASCII and every control byte as "?".
std::string in_locale(std::string_view sjis)
{
	std::string out;
	iconv_t cd = iconv_open(nl_langinfo(CODESET), "SHIFT_JIS"); // NOLINT(concurrency-mt-unsafe): main alone
	// iconv_open's failure value, as iconv.h defines it.
	if (cd != reinterpret_cast<iconv_t>(-1)) { // NOLINT(performance-no-int-to-ptr)
		std::string in(sjis);
		out.resize(4 * in.size() + 16);
		char *inptr = in.data();
		std::size_t inleft = in.size();
		char *outptr = out.data();
		std::size_t outleft = out.size();
		bool ok = iconv(cd, &inptr, &inleft, &outptr, &outleft) != static_cast<std::size_t>(-1) &&
			iconv(cd, nullptr, nullptr, &outptr, &outleft) != static_cast<std::size_t>(-1);
		(void)iconv_close(cd);
		if (ok) {
			out.resize(out.size() - outleft);
			return out;
		}
	}
	out.assign(sjis);
	for (char &c : out) {
		auto byte = static_cast<unsigned char>(c);
		if (byte < 0x20 || byte >= 0x7f)
			c = '?';
	}
	return out;
}

std::string reason_text(const Reason &r)
{
	if (r.text != nullptr)
		return r.text;
	if (r.error != 0)
		return std::strerror(r.error); // NOLINT(concurrency-mt-unsafe): the workers have ended
	std::string_view line = r.line;
	return shown_name(line.substr(0, r.raw_len)) + in_locale(line.substr(r.raw_len));
}

} // namespace

std::string shown_name(std::string_view name)
{
	std::string out(name);
	for (char &c : out) {
		auto byte = static_cast<unsigned char>(c);
		if (byte < 0x20 || byte == 0x7f)
			c = '?';
	}
	return out;
}

std::string progress_line(std::size_t done, std::size_t total, double seconds)
{
	char line[128];
	auto rate = static_cast<unsigned long long>(seconds > 0 ? static_cast<double>(done) / seconds : 0);
	int n = std::snprintf(line, sizeof line, "\rtavlo-folder: %zu of %zu done, %llu/s", done, total, rate);
	return {line, n > 0 ? static_cast<std::size_t>(n) : 0};
}

std::string verbose_lines(const Run &run)
{
	std::string out;
	for (const Entry &e : run.listing.entries) {
		if (e.verdict == Verdict::converted)
			out += "converted: " + shown_name(e.name) + "\n";
		else if (e.verdict == Verdict::copied)
			out += "copied: " + shown_name(e.name) + "\n";
		else if (e.verdict == Verdict::skipped)
			out += "skipped: " + shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
	}
	return out;
}

std::string dry_run_lines(const Run &run)
{
	std::string out;
	for (const Entry &e : run.listing.entries) {
		// A folder -r mirrors is no entry taken: its entries follow it.
		if (e.verdict == Verdict::failed)
			out += "fail: " + shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
		else if (e.kind == Kind::message)
			out += "convert: " + shown_name(e.name) + "\n";
		else if (e.kind == Kind::other || e.kind == Kind::subfolder)
			out += "skip: " + shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
	}
	return out;
}

std::string summary(const Run &run)
{
	std::size_t count[6] = {};
	for (const Entry &e : run.listing.entries)
		++count[static_cast<int>(e.verdict)];
	auto n = [&count](Verdict v) { return count[static_cast<int>(v)]; };
	char head[200];
	int len = std::snprintf(head, sizeof head,
		"tavlo-folder: %zu converted, %zu copied unchanged, %zu skipped, %zu failed (%zu taken)\n",
		n(Verdict::converted), n(Verdict::copied), n(Verdict::skipped), n(Verdict::failed),
		run.listing.entries.size() - n(Verdict::pending) - n(Verdict::mirrored));
	std::string out(head, len > 0 ? static_cast<std::size_t>(len) : 0);
	for (const Entry &e : run.listing.entries) {
		if (e.verdict == Verdict::failed)
			out += "failed: " + shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
	}
	return out;
}

} // namespace tavlo::folder
