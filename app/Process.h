#pragma once
// The named-process cancel registry: long jobs ("Bot", "TraineNN" + set name, "TestingNN" +
// set name) register with ProcessStart and poll ProcessCancelCheck at their own check points;
// the GUI's cancel request calls ProcessStop. Only names a job has registered are kept (the
// GUI may send any name, and the registry must not grow with them); a registered name is
// never removed. Safe from any thread; the registry's lock is a leaf (nothing else is taken
// while it is held).

#include <string>

namespace zentrova {

// Creates the empty table (start-up); clears it when called again.
void InitProcessCancelFlags();
// Registers the job: its flag becomes false, clearing an earlier request.
void ProcessStart(const std::string& name);
// Requests cancellation of a registered job: its flag becomes true and stays so until the
// next ProcessStart of the name. A name never registered is left out (false), so its flag
// stays false; the start of such a job would clear it in any case.
bool ProcessStop(const std::string& name);
// The name's flag; false for a name never registered.
bool ProcessCancelCheck(const std::string& name);

}  // namespace zentrova
