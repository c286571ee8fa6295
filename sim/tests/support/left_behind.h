// What a run of a machine left behind on this host, for the tests that end
// a machine and expect nothing of it to stay.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sim
{

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path &p);

// Every process but this one whose command line or environment names dir
// ("pid N: its command line"), and every child of this process not yet
// reaped ("child N"): empty when the run left nothing.
std::vector<std::string> left_behind(const std::filesystem::path &dir);

} // namespace sim
