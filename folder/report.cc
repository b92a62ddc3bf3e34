// What the run says: the progress line, the summary with the verbose lines
// before it, the failure lines, and a dry run's listing. Names are shown
// as the conversion's console shows them.
#include "folder/folder.h"

#include <array>
#include <cstring>

namespace tavlo::folder {

void already_in_dest(const Run &run, Entry &e)
{
	e.verdict = run.skip_existing ? Verdict::skipped : Verdict::failed;
	e.reason = Reason{Cause::already_in_dest, {}, 0};
}

std::string notices(const Run &run)
{
	std::string out;
	if (int error = run.owner_error.load(); error != 0) {
		// NOLINTNEXTLINE(concurrency-mt-unsafe): the workers have ended
		out += std::string("tavlo-folder: owners not kept: ") + std::strerror(error) + "\n";
	}
	std::size_t subfolders = 0;
	for (const Entry &e : run.listing.entries) {
		subfolders += e.kind == Kind::subfolder ? 1 : 0;
		if (e.reason.cause == Cause::other_uidlist)
			out += "tavlo-folder: " + textio::shown_name(e.name) +
				" not carried over: " + reason_text(e.reason) + "\n";
	}
	if (subfolders > 0)
		out += "tavlo-folder: " + std::to_string(subfolders) +
			(subfolders == 1 ? " subfolder" : " subfolders") + " skipped (-r converts them)\n";
	return out;
}

std::string progress_line(std::size_t done, std::size_t total, double seconds)
{
	auto rate = static_cast<unsigned long long>(seconds > 0 ? static_cast<double>(done) / seconds : 0);
	return "\rtavlo-folder: " + std::to_string(done) + " of " + std::to_string(total) + " done, " +
		std::to_string(rate) + "/s";
}

std::string verbose_lines(const Run &run)
{
	std::string out;
	for (const Entry &e : run.listing.entries) {
		if (e.verdict == Verdict::converted)
			out += "converted: " + textio::shown_name(e.name) + "\n";
		else if (e.verdict == Verdict::copied)
			out += "copied: " + textio::shown_name(e.name) + "\n";
		else if (e.verdict == Verdict::skipped)
			out += "skipped: " + textio::shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
	}
	return out;
}

std::string dry_run_lines(const Run &run)
{
	std::string out;
	for (const Entry &e : run.listing.entries) {
		// A folder -r mirrors is no entry taken: its entries follow it.
		if (e.verdict == Verdict::failed)
			out += "fail: " + textio::shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
		else if (e.verdict == Verdict::skipped || e.kind == Kind::other || e.kind == Kind::subfolder)
			out += "skip: " + textio::shown_name(e.name) + ": " + reason_text(e.reason) + "\n";
		else if (e.kind == Kind::message || e.kind == Kind::uidlist)
			out += "convert: " + textio::shown_name(e.name) + "\n";
	}
	return out;
}

std::string summary(const Run &run)
{
	std::array<std::size_t, verdicts> count{};
	for (const Entry &e : run.listing.entries)
		++count[static_cast<std::size_t>(e.verdict)];
	auto n = [&count](Verdict v) { return count[static_cast<std::size_t>(v)]; };
	std::size_t taken = run.listing.entries.size() - n(Verdict::pending) - n(Verdict::mirrored);
	return "tavlo-folder: " + std::to_string(n(Verdict::converted)) + " converted, " +
		std::to_string(n(Verdict::copied)) + " copied unchanged, " + std::to_string(n(Verdict::skipped)) +
		" skipped, " + std::to_string(n(Verdict::failed)) + " failed (" + std::to_string(taken) + " taken)\n";
}

std::string finish_summary(const Finished &f)
{
	return "tavlo-folder: " + std::to_string(f.folders) + " folders finished, " + std::to_string(f.missing.size()) +
		" messages missing\n";
}

std::string missing_lines(const Finished &f)
{
	std::string out;
	for (const std::string &name : f.missing)
		out += "missing: " + textio::shown_name(name) + "\n";
	return out;
}

std::string failure_lines(const Run &run)
{
	std::string out;
	for (const Entry &e : run.listing.entries) {
		if (e.verdict != Verdict::failed)
			continue;
		// In an mbox, the message that failed.
		out += "failed: " + textio::shown_name(e.name);
		if (e.reason.message != 0) {
			out += '#';
			out += std::to_string(e.reason.message);
		}
		out += ": " + reason_text(e.reason) + "\n";
	}
	return out;
}

} // namespace tavlo::folder
