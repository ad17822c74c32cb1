// The tool's two output streams: results on standard output, progress and
// prompts on standard error, both unbuffered.
#pragma once

#include <string_view>

namespace tovalin {

// Makes standard output and error unbuffered, so a prompt shows before input
// is read and our lines keep their order with a child's on one terminal.
// Called once, first thing in main().
void unbufferStreams();

// False when the user asked for no colour (NO_COLOR set and not empty) or
// the terminal shows none (TERM is "dumb"); true otherwise.
bool colourWanted();

// Writes the step line: a blue "▶" ("▶" alone when !colourWanted()), a
// space, `message` and a line feed, on standard error.
void step(std::string_view message);

}  // namespace tovalin
