/*
 * Turns the arguments into one request and carries it out. Parsing touches nothing outside its
 * arguments, so it can be tested alone; desktop_main then takes the request's alternatives in
 * turn, prints the fixed texts itself and hands the two long jobs to the entry points. A job that
 * fails ends in 1, a wrong acceptance call in 2.
 */
#include "command_line.hpp"

#include <ostream>

namespace lorvane {

namespace {
constexpr const char* kVersionLine = "lorvane 0.1.0";
constexpr const char* kUsageLine =
    "Usage: lorvane [AUDIO | MIDI | PROJECT | --acceptance-smoke --output-dir <directory> | --version | --help]";
constexpr const char* kAcceptanceUsageLine = "Usage: lorvane --acceptance-smoke --output-dir <existing-directory>";
}  // namespace

CommandLineRequest parse_command_line(const std::vector<std::string>& args) {
    if (args.empty()) {
        return OpenWindow{};
    }
    const std::string& first = args[0];
    if (first == "--acceptance-smoke") {
        // Exactly three arguments: a missing directory or one argument too many is a usage error,
        // not a run.
        if (args.size() == 3 && args[1] == "--output-dir") {
            return RunAcceptance{args[2]};
        }
        return AcceptanceUsageError{};
    }
    // With anything after it, "--version" fails this test, reaches the leading-dash rule below and
    // opens an empty window; "--help" does the same.
    if (first == "--version" && args.size() == 1) {
        return PrintVersion{};
    }
    if (first == "--help" && args.size() == 1) {
        return PrintHelp{};
    }
    // An argument that begins with "-" is an option we don't know: ignored.
    // '-' is ASCII, so testing the raw first byte equals testing the text
    // after invalid UTF-8 has been replaced.
    if (first.starts_with('-')) {
        return OpenWindow{};
    }
    return OpenWindow{first};
}

int desktop_main(const std::vector<std::string>& args, const EntryPoints& entry, std::ostream& out, std::ostream& err) {
    const CommandLineRequest request = parse_command_line(args);
    if (const auto* run = std::get_if<RunAcceptance>(&request)) {
        auto report = entry.acceptance_smoke(run->output_dir);
        if (!report) {
            err << "Lorvane acceptance smoke failed: " << report.error() << '\n';
            return 1;
        }
        out << *report << '\n';
        return 0;
    }
    if (std::holds_alternative<AcceptanceUsageError>(request)) {
        err << kAcceptanceUsageLine << '\n';
        return 2;
    }
    if (std::holds_alternative<PrintVersion>(request)) {
        out << kVersionLine << '\n';
        return 0;
    }
    if (std::holds_alternative<PrintHelp>(request)) {
        out << "Lorvane\n\n" << kUsageLine << '\n';
        return 0;
    }
    // The four other alternatives have returned by now. A new one without a branch above would
    // make std::get throw here.
    auto launched = entry.launch_window(std::get<OpenWindow>(request).path);
    if (!launched) {
        err << "Lorvane could not start: " << launched.error() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace lorvane
