// The command-line tool `sonmira <command> ...`: its command table, argument
// parsing, help texts and error reporting. main() is a thin wrapper over
// tool_main(), which tests call in-process with their own streams and struct
// registry.
//
// Exit status: 0 on success, 1 when the input is refused or a step fails,
// 2 for a malformed command line. On failure nothing is written.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sonmira/lib/struct_registry.h"

namespace sonmira::tool {

// What `sonmira --version` prints after the program name.
inline constexpr char kToolVersion[] = "0.1.0";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Where a run of the tool reads its structs and writes its text.
struct ToolContext {
  std::ostream& out;               // results (dump's JSON, endpoint events)
  std::ostream& err;               // error messages and warnings
  FILE* progress;                  // a terminal for progress bars, or null
  const StructRegistry& registry;  // the top-level structs datafile knows
  std::istream* in = nullptr;      // what "-" reads (null: std::cin); "-" writes to `out`
};

// One option of a command: "--rate R" takes a value, "--no-verify" does not.
struct OptionSpec {
  const char* name;        // "--rate"
  const char* short_name;  // "-o", or null
  const char* value_name;  // "R" for options with a value, null for flags
  const char* help;        // one line
  bool required = false;   // the command cannot run without it
  bool repeatable = false; // may be given more than once (ParsedArgs::all)
};

// A command line after parsing against a command's options.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // by long name, flags map to ""; the last value
  std::map<std::string, std::vector<std::string>> repeated;  // every value of a repeatable option

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // Every value of `name`, in command-line order.
  std::vector<std::string> all(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

struct Command {
  const char* name;       // "decimate", "datafile compile"
  const char* arguments;  // "IN.wav OUT.wav --rate R"
  const char* summary;    // one line for the command list
  const char* help;       // paragraphs shown by --help
  std::vector<OptionSpec> options;
  size_t min_positional;
  size_t max_positional;
  int (*run)(ToolContext& context, const ParsedArgs& args);
};

// Every command, in the order `sonmira --help` lists them. Each command's
// source file defines its entry (datafile_command.cc, decimate_command.cc,
// aec_command.cc, features_command.cc, endpoint_command.cc,
// hotword_command.cc, model_command.cc).
const std::vector<Command>& tool_commands();

Command datafile_compile_command();
Command datafile_dump_command();
Command datafile_schema_command();
Command decimate_command();
Command aec_command();
Command features_command();
Command endpoint_command();
Command hotword_command();
Command model_inspect_command();

// Runs the tool: argv[0] is the program name, argv[1...] the command line.
int tool_main(int argc, const char* const* argv, ToolContext& context);

// Reports a malformed command line found after parsing (options that
// exclude each other, say) as the parser reports its own: the message, the
// usage line and a pointer to --help on the error stream; returns 2.
int tool_usage_error(ToolContext& context, const Command& command, const std::string& message);

// Writes "sonmira <command>: <message>" to the error stream; returns 1.
int tool_fail(ToolContext& context, const Command& command, const std::string& message);

// Writes "sonmira <command>: warning: <message>" to the error stream, unless
// the message is empty.
void tool_warn(ToolContext& context, const Command& command, const std::string& message);

// As tool_fail, followed by the library's captured messages, indented.
int tool_fail_with_log(ToolContext& context, const Command& command, const std::string& message,
                       const std::string& library_log);

// Parses a whole decimal number in [low, high]; false otherwise.
bool parse_int(const std::string& text, long long low, long long high, long long* out);

}  // namespace sonmira::tool
