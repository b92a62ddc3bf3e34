// What a POSIX file system keeps, and what this process may give it:
// hard links, permission bits and owners.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

namespace tavlo::platform {

namespace {

// ENOTSUP and EOPNOTSUPP are one value on some systems, two on others.
constexpr int lacking_errors[] = {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS};

} // namespace

bool file_system_lacks(int error)
{
	return std::find(std::begin(lacking_errors), std::end(lacking_errors), error) != std::end(lacking_errors);
}

bool may_change_owners()
{
#if defined(__linux__)
	__user_cap_header_struct header{};
	header.version = _LINUX_CAPABILITY_VERSION_3;
	std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
	// NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): glibc has no wrapper for capget
	if (syscall(SYS_capget, &header, data.data()) != 0)
		return false;
	return (data[CAP_CHOWN / 32].effective & (1U << (CAP_CHOWN % 32))) != 0;
#else
	return geteuid() == 0;
#endif
}

bool keeps_no_owners(int fd, int error)
{
	if (error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS)
		return true;
#if defined(__linux__)
	// FAT refuses an owner other than its mount's with EPERM, which on any
	// other file system says the owner was refused.
	constexpr long msdos_magic = 0x4d44;
	constexpr long exfat_magic = 0x2011bab0;
	struct statfs fs;
	return error == EPERM && fstatfs(fd, &fs) == 0 &&
		(static_cast<long>(fs.f_type) == msdos_magic || static_cast<long>(fs.f_type) == exfat_magic);
#else
	(void)fd;
	return false;
#endif
}

} // namespace tavlo::platform
