// The entry point of kestrelfix-tree: the command line, the listing, the
// restores on threads, the blocks and the progress line on the console, the
// summary and the exit status.
#ifndef KESTRELFIX_TOOL_TREE_TREE_COMMAND_LINE_HPP
#define KESTRELFIX_TOOL_TREE_TREE_COMMAND_LINE_HPP

// Runs kestrelfix-tree on the arguments of main and returns the exit status.
int run_tree_command_line(int argc, char* argv[]);

#endif
