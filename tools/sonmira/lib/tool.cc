/*
 * Runs the command line: one or two leading words select a Command from a fixed table, the
 * remaining arguments are parsed against that command's options, and its run function is called
 * with the context's streams bound to "-". Usage errors end the program's work before run is
 * reached. The reporting helpers print to context.err, and those for failures return the exit
 * status, so a caller can report and return in one statement.
 */
#include "tools/sonmira/lib/tool.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/library_log.h"

namespace sonmira::tool {

namespace {

constexpr char kProgram[] = "sonmira";

std::string usage_line(const Command& command) {
  return std::string("usage: ") + kProgram + " " + command.name + " " + command.arguments;
}

void print_command_help(ToolContext& context, const Command& command) {
  std::ostream& o = context.out;
  std::string summary = command.summary;
  // The overview prints the same summary unchanged; here it becomes a sentence, with a capital and
  // a full stop.
  if (!summary.empty()) summary[0] = static_cast<char>(toupper(summary[0]));
  o << usage_line(command) << "\n\n" << summary << ".\n\n" << command.help << "\noptions:\n";
  std::vector<OptionSpec> options = command.options;
  // Added to a copy for display only: parse_arguments answers --help itself, before it looks at
  // command.options.
  options.push_back({"--help", "-h", nullptr, "show this text"});
  for (const OptionSpec& option : options) {
    std::string left = "  ";
    if (option.short_name != nullptr) left += std::string(option.short_name) + ", ";
    left += option.name;
    if (option.value_name != nullptr) left += std::string(" ") + option.value_name;
    // Help text starts at column 24: "  -h, --help" has 12 characters and gets 12 spaces. A left
    // part of 24 or more gets two spaces so that the texts stay apart.
    if (left.size() < 24) {
      left.resize(24, ' ');
    } else {
      left += "  ";
    }
    o << left << option.help << (option.required ? " (required)" : "")
      << (option.repeatable ? " (may be repeated)" : "") << "\n";
  }
}

void print_overview(std::ostream& o, const std::vector<Command>& commands) {
  o << "usage: " << kProgram << " <command> [arguments]\n\n"
    << "Sonmira's command-line tool: author, inspect and verify the library's data files,\n"
    << "and run its engines on WAV files through the same code the Java API uses.\n\n"
    << "commands:\n";
  for (const Command& command : commands) {
    std::string left = std::string("  ") + command.name;
    if (left.size() < 20) left.resize(20, ' ');
    else left += "  ";
    o << left << command.summary << "\n";
  }
  o << "\nRun '" << kProgram << " <command> --help' for a command's arguments and options,\n"
    << "'" << kProgram << " --version' for the version. A path given as - is standard input\n"
    << "or output where the file's format allows.\n"
    << "Exit status: 0 on success, 1 when the input is refused or a step fails, 2 for a bad\n"
    << "command line. A command that fails writes no output file.\n";
}

// Callers go on with the returned option's long name, so the short and long spellings share one
// entry in ParsedArgs.
const OptionSpec* find_option(const Command& command, const std::string& name) {
  for (const OptionSpec& option : command.options) {
    if (name == option.name || (option.short_name != nullptr && name == option.short_name)) {
      return &option;
    }
  }
  return nullptr;
}

// Parses argv[first...] for `command`. Returns -1 when it parsed, else the
// exit status (help shown or usage error reported).
int parse_arguments(ToolContext& context, const Command& command, int argc,
                    const char* const* argv, int first, ParsedArgs* args) {
  bool only_positional = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short to be an option and so stays positional, as the path of a standard
    // stream. A file name that starts with '-' has to follow "--".
    if (only_positional || arg.size() < 2 || arg[0] != '-') {
      args->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    // Help is shown without checking for missing arguments, but an error in an argument further
    // left is reported first.
    if (arg == "-h" || arg == "--help") {
      print_command_help(context, command);
      return kExitOk;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    const size_t equals = arg.find('=');
    // Only long options split, and at the first '=': "--name=a=b" gives the value "a=b". A short
    // option with '=' is looked up whole.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inline_value = true;
    }
    const OptionSpec* option = find_option(command, name);
    if (option == nullptr) {
      return tool_usage_error(context, command, "unknown option '" + name + "'");
    }
    if (option->value_name == nullptr) {
      if (inline_value) {
        return tool_usage_error(context, command, std::string(option->name) + " takes no value");
      }
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        return tool_usage_error(context, command,
                           std::string(option->name) + " needs a value (" + option->value_name +
                               ")");
      }
      // The next argument is taken whatever it looks like, so "-5" and "-" can be values; the
      // increment keeps the loop from parsing it again.
      value = argv[++i];
    }
    if (args->values.count(option->name) != 0 && !option->repeatable) {
      return tool_usage_error(context, command, std::string(option->name) + " is given twice");
    }
    // For a repeatable option this keeps the last value, while repeated keeps them all in order. A
    // flag is stored with an empty value.
    args->values[option->name] = value;
    if (option->repeatable) args->repeated[option->name].push_back(value);
  }
  // Checked after the loop because options may come in any order. A required option must have a
  // value_name, since the message appends it.
  for (const OptionSpec& option : command.options) {
    if (option.required && !args->has(option.name)) {
      return tool_usage_error(context, command,
                         std::string("missing ") + option.name + " " + option.value_name);
    }
  }
  if (args->positional.size() < command.min_positional) {
    return tool_usage_error(context, command, "missing arguments");
  }
  // With a maximum of 1 and three arguments given, the message names positional[1], the first one
  // too many.
  if (args->positional.size() > command.max_positional) {
    return tool_usage_error(context, command, "unexpected argument '" +
                                             args->positional[command.max_positional] + "'");
  }
  return -1;
}

}  // namespace

// Built on the first call and kept until exit, so pointers to its entries stay valid. The order
// here is the order in the overview.
const std::vector<Command>& tool_commands() {
  static const std::vector<Command> commands = {
      datafile_compile_command(),
      datafile_dump_command(),
      datafile_schema_command(),
      decimate_command(),
      aec_command(),
      features_command(),
      endpoint_command(),
      hotword_command(),
      model_inspect_command(),
  };
  return commands;
}

int tool_main(int argc, const char* const* argv, ToolContext& context) {
  const std::vector<Command>& commands = tool_commands();
  // The overview goes to err as a usage error here, but to out with success when help was asked
  // for.
  if (argc < 2) {
    print_overview(context.err, commands);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "--version" || first == "-V") {
    context.out << kProgram << " " << kToolVersion << "\n";
    return kExitOk;
  }
  if (first == "-h" || first == "--help" || first == "help") {
    if (first == "help" && argc >= 3) {
      std::string name = argv[2];
      if (argc >= 4) name += std::string(" ") + argv[3];
      for (const Command& command : commands) {
        if (name == command.name) {
          print_command_help(context, command);
          return kExitOk;
        }
      }
      context.err << kProgram << ": unknown command '" << name << "'\n";
      return kExitUsage;
    }
    print_overview(context.out, commands);
    return kExitOk;
  }
  // A command is one word or a group and a word ("datafile compile").
  const Command* match = nullptr;
  // How many words after the program name belong to the command: for "sonmira datafile compile
  // x.json" it is 2, and parsing starts at argv[3].
  int consumed = 0;
  for (const Command& command : commands) {
    const std::string name = command.name;
    if (argc >= 3 && name == first + " " + argv[2]) {
      match = &command;
      consumed = 2;
      break;
    }
    // No break here: a two-word name later in the table still takes precedence over this match.
    if (name == first) {
      match = &command;
      consumed = 1;
    }
  }
  if (match == nullptr) {
    // A group name alone, or with an unknown word, lists the group.
    std::string group_list;
    for (const Command& command : commands) {
      const std::string name = command.name;
      // The added space makes the whole first word match: "data" does not list the "datafile"
      // commands.
      if (name.compare(0, first.size() + 1, first + " ") == 0) {
        group_list += std::string("  ") + kProgram + " " + name + " " + command.arguments + "\n";
      }
    }
    if (!group_list.empty()) {
      if (argc >= 3 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
        context.out << "commands of '" << first << "':\n" << group_list;
        return kExitOk;
      }
      context.err << kProgram << ": " << first << " needs a command"
                  << (argc >= 3 ? std::string(" (unknown: '") + argv[2] + "')" : "") << ":\n"
                  << group_list;
      return kExitUsage;
    }
    context.err << kProgram << ": unknown command '" << first << "' (see '" << kProgram
                << " --help')\n";
    return kExitUsage;
  }
  ParsedArgs args;
  const int status = parse_arguments(context, *match, argc, argv, 1 + consumed, &args);
  // Shown help returns kExitOk, which is 0, so only the negative value means that the command
  // should run.
  if (status >= 0) return status;
  // "-" reads and writes the context's streams for this run.
  struct StandardStreams {
    // The destructor resets the streams on every way out, also when run throws, so they do not
    // outlive the context that owns them.
    StandardStreams(std::istream* in, std::ostream* out) { set_standard_streams(in, out); }
    ~StandardStreams() { set_standard_streams(nullptr, nullptr); }
  } standard_streams(context.in, &context.out);
  try {
    return match->run(context, args);
  } catch (const std::exception& e) {
    // Only allocation failures and library misuse get here; report them
    // like any failure rather than ending with an uncaught exception.
    return tool_fail(context, *match, std::string("internal error: ") + e.what());
  }
}

int tool_usage_error(ToolContext& context, const Command& command, const std::string& message) {
  context.err << kProgram << " " << command.name << ": " << message << "\n"
              << usage_line(command) << "  (see '" << kProgram << " " << command.name
              << " --help')\n";
  return kExitUsage;
}

int tool_fail(ToolContext& context, const Command& command, const std::string& message) {
  context.err << kProgram << " " << command.name << ": " << message << "\n";
  return kExitFailure;
}

// An empty message prints nothing, so callers can pass on a text that may be empty.
void tool_warn(ToolContext& context, const Command& command, const std::string& message) {
  if (!message.empty()) {
    context.err << kProgram << " " << command.name << ": warning: " << message << "\n";
  }
}

int tool_fail_with_log(ToolContext& context, const Command& command, const std::string& message,
                       const std::string& library_log) {
  tool_fail(context, command, message);
  for (const std::string& line : log_lines(library_log)) context.err << "  " << line << "\n";
  return kExitFailure;
}

bool parse_int(const std::string& text, long long low, long long high, long long* out) {
  // strtoll alone would accept leading spaces and a '+'; this test refuses " 7" and "+7".
  if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  // The end check refuses "12x", and also "-", where nothing is converted and end stays at the
  // start. *out is written only when all the checks pass.
  if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace sonmira::tool
