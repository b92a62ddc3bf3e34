// A folder of each test's own, in the folder the tests run in: made fresh
// before the test, named for its suite and itself, and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavlo::testing {

class TemporaryFolder : public ::testing::Test {
      protected:
	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		dir = std::string(info->test_suite_name()) + "." + info->name();
		std::filesystem::remove_all(dir);
		std::filesystem::create_directory(dir);
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	[[nodiscard]] std::string path(const std::string &name) const { return dir + "/" + name; }

	std::string dir;
};

} // namespace tavlo::testing
