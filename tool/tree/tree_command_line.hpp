// The entry point of kestrelfix-tree: the command line, the listing, the
// restores on threads, the blocks and the progress line on the console, the
// summary and the exit status.
#ifndef KESTRELFIX_TOOL_TREE_TREE_COMMAND_LINE_HPP
#define KESTRELFIX_TOOL_TREE_TREE_COMMAND_LINE_HPP

// Files restored at once without -j.  Measured on 15 cores: in tmpfs the
// rate stops growing at 4 to 6, on a local disk it still grows a little up
// to 15; 8 is within a few percent of the best on both.
inline constexpr unsigned DEFAULT_TREE_JOBS = 8;

// More threads than this are never started, whatever -j says.
inline constexpr unsigned MAX_TREE_JOBS = 1024;

// Runs kestrelfix-tree on the arguments of main and returns the exit status.
int run_tree_command_line(int argc, char* argv[]);

#endif
