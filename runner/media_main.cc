// media: forms the means of a batch from the summaries of its runs.
// Everything lives in the library; this file hands it the command line and
// the standard output.
#include <cstdio>

#include "runner/media.h"

int main(int argc, char** argv) { return RunMedia(argc, argv, stdout); }
