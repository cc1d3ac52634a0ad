#pragma once

#include "app/Mutex.h"

namespace zentrova {

// A reader-writer lock kept inside a record, held through WriterLock and ReaderLock as a
// SharedMutex is. A copy of the record gets a lock of its own: copying, storing and sending a
// record never carry its lock.
class CAPABILITY("mutex") RecordLock : public SharedMutex {
 public:
  RecordLock() = default;
  RecordLock(const RecordLock&) : SharedMutex() {}
  RecordLock& operator=(const RecordLock&) { return *this; }
};

}  // namespace zentrova
