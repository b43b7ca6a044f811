#pragma once

// The one error type of the SQLite access library: a fixed 256-byte message, thrown by value,
// caught by reference. It owns no memory; copying copies the whole array.
class QuorException {
 public:
  // Copies at most 255 characters of `message` (a longer text is cut, never written past
  // the array); a null message gives the empty text.
  explicit QuorException(const char* message);
  QuorException(const QuorException& other);
  QuorException& operator=(const QuorException& other);

  char Message[256];
};
