#pragma once
// The run's log file and the program's folders.

#include <cstdio>
#include <string>
#include <vector>

#include "app/Status.h"

namespace zentrova {

// Opens the run's log file "<program folder>/log/YYYY.MM.DD hh.mm.ss.txt" (local start time)
// after thinning that folder to the four newest earlier log files, and makes it the log's only
// output. program_path is the program path as it was started (the first command-line argument);
// its folder, made absolute against the working folder, is the program folder. Returns the open
// file (the caller closes it at the very end, after LogSetOutput(nullptr)), or nullptr when it
// could not be opened: the log then stays on standard error. Symbolic links in the log folder
// are neither followed nor removed.
std::FILE* LogDataSet(const std::string& program_path);

// Creates the folder with its missing parents (0755) when nothing of that name exists.
void DirCreat(const std::string& path);

// File names of the ".db" files directly in the folder "db" of the working folder, in name order.
Status GetDBFiles(std::vector<std::string>* names);

}  // namespace zentrova
