/*
 * Passes the arguments unchanged to run_tree_command_line, whose result becomes the exit status.
 */
#include "tool/tree/tree_command_line.hpp"

int main(int argc, char* argv[])
{
    return run_tree_command_line(argc, argv);
}
