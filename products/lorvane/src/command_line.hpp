// The program's command line: what the first argument asks for, and the
// process exit code. Only the first argument decides; comparisons are exact
// on the raw argument bytes.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <expected>

namespace lorvane {

struct RunAcceptance { std::string output_dir; };
struct PrintVersion {};
struct PrintHelp {};
struct AcceptanceUsageError {};
// Open the window, optionally with a file named on the command line (raw bytes).
struct OpenWindow { std::optional<std::string> path; };

using CommandLineRequest = std::variant<RunAcceptance, PrintVersion, PrintHelp, AcceptanceUsageError, OpenWindow>;

// `args` excludes the program name.
CommandLineRequest parse_command_line(const std::vector<std::string>& args);

// What the entry point calls for the two branches that do real work; the
// tests replace them.
struct EntryPoints {
    // Returns the report text on success, the error text on failure.
    std::function<std::expected<std::string, std::string>(const std::string& output_dir)> acceptance_smoke;
    // Runs the window until it closes; an error text when the shell failed.
    std::function<std::expected<void, std::string>(std::optional<std::string> path)> launch_window;
};

// Runs the request and returns the exit code (0, 1 or 2).
int desktop_main(const std::vector<std::string>& args, const EntryPoints& entry, std::ostream& out, std::ostream& err);

}  // namespace lorvane
