// POSIX paths: the arguments and a path as given, the executable's own
// path, from the system or from argument zero and PATH.
#include "platform/platform.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

static_assert(path_max == PATH_MAX);

bool is_separator(char c) { return c == '/'; }

// The arguments are the bytes the caller passed, and a path is shown as
// those bytes.
void command_line(int & /*argc*/, char **& /*argv*/, Arguments & /*kept*/) {}

std::string_view shown_path(const char *path, std::string & /*buf*/) { return path; }

namespace {

// The folder of search_path where the shell finds the bare name: each entry
// in turn, an empty one meaning the current folder; the first executable
// regular file wins. Its length goes to dir_len; null when none has it.
const char *find_in_search_path(const char *name, const char *search_path, std::size_t &dir_len)
{
	std::size_t name_len = std::strlen(name);
	for (const char *entry = search_path;;) {
		const char *colon = std::strchr(entry, ':');
		std::size_t len = colon != nullptr ? static_cast<std::size_t>(colon - entry) : std::strlen(entry);
		char candidate[path_max];
		if (len + 1 + name_len < sizeof candidate) {
			std::memcpy(candidate, entry, len);
			std::size_t n = len;
			if (n > 0)
				candidate[n++] = '/';
			std::memcpy(candidate + n, name, name_len + 1);
			struct stat st;
			if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) {
				dir_len = len;
				return entry;
			}
		}
		if (colon == nullptr)
			return nullptr;
		entry = colon + 1;
	}
}

} // namespace

std::size_t path_from_argv0(char *out, std::size_t cap, const char *argv0, const char *search_path)
{
	if (argv0 == nullptr || *argv0 == '\0')
		return 0;
	const char *dir = "";
	std::size_t dir_len = 0;
	if (std::strchr(argv0, '/') == nullptr) {
		char default_path[256];
		if (search_path == nullptr) {
			std::size_t n = confstr(_CS_PATH, default_path, sizeof default_path);
			search_path = n > 0 && n <= sizeof default_path ? default_path : "/bin:/usr/bin";
		}
		dir = find_in_search_path(argv0, search_path, dir_len);
		if (dir == nullptr)
			return 0;
	}
	// Folder, "/" and name, made absolute against the current folder.
	std::size_t len = 0;
	if ((dir_len > 0 ? dir[0] : argv0[0]) != '/') {
		if (getcwd(out, cap) == nullptr)
			return 0;
		len = std::strlen(out);
		if (len > 0 && out[len - 1] == '/')
			--len;
		out[len++] = '/';
	}
	std::size_t arg_len = std::strlen(argv0);
	if (len + dir_len + 1 + arg_len >= cap)
		return 0;
	std::memcpy(out + len, dir, dir_len);
	len += dir_len;
	if (dir_len > 0)
		out[len++] = '/';
	std::memcpy(out + len, argv0, arg_len + 1);
	len += arg_len;
	// Links resolved, as the system names the executable: a link to it in
	// another folder must not move the work file there. A name that leads
	// nowhere (argument zero is the caller's to choose) stays as made.
	char real[PATH_MAX];
	if (realpath(out, real) == nullptr)
		return len;
	std::size_t real_len = std::strlen(real);
	if (real_len >= cap)
		return 0;
	std::memcpy(out, real, real_len + 1);
	return real_len;
}

bool executable_path(std::string &out, const char *argv0)
{
	char path[path_max];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path);
	if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) {
		// One thread: nothing can change the environment meanwhile.
		const char *search_path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
		n = static_cast<ssize_t>(path_from_argv0(path, sizeof path, argv0, search_path));
		if (n == 0)
			return false;
	}
	out.assign(path, static_cast<std::size_t>(n));
	return true;
}

} // namespace tavlo::platform
