#pragma once
// The named-process cancel registry: long jobs ("Bot", "TraineNN" + set name, "TestingNN" +
// set name) register with ProcessStart and poll ProcessCancelCheck at their own check points;
// the GUI's cancel request calls ProcessStop. Entries are never removed. Safe from any thread;
// the registry's lock is a leaf (nothing else is taken while it is held).

#include <string>

// Creates the empty table (start-up); clears it when called again.
void InitProcessCancelFlags();
// Registers the job: its flag becomes false, clearing an earlier request.
void ProcessStart(const std::string& name);
// Requests cancellation: the flag becomes true, also for a name never started.
void ProcessStop(const std::string& name);
// The name's flag; false for a name never registered.
bool ProcessCancelCheck(const std::string& name);
