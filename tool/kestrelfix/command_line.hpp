// The entry point of kestrelfix: the leading empty line, the usage banner,
// one restore, its lines and its exit status.
#ifndef KESTRELFIX_TOOL_KESTRELFIX_COMMAND_LINE_HPP
#define KESTRELFIX_TOOL_KESTRELFIX_COMMAND_LINE_HPP

// Runs the tool on the arguments of main and returns the exit status.
int run_command_line(int argc, char* argv[]);

#endif
