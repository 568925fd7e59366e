#pragma once
// One simulated terminal: its tables, its record buffer, and its answer to a
// well-formed frame. No I/O here.
//
// The record buffer is a list with two positions in it, the collection
// pointer and the saved pointer, each kept as an iterator and its index: a
// read, a removal at the pointer, a save, a restore and an appended record
// cost the same however many records are held.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wire.hpp"

namespace vornsim {

namespace wire = vorn::wire;

// A frame as the line delivered it: address already decoded.
struct Request {
  int address;
  int code;
  std::string payload;
};

// The reply: function byte and payload (the line adds the framing).
struct Reply {
  Reply() = default;
  Reply(int f, std::string p) : function(f), payload(std::move(p)) {}
  int function = wire::Acknowledged;
  std::string payload;
  bool removedRecord = false;  // a deleting collection took a record
  std::string removedDigits;
};

class Terminal {
 public:
  explicit Terminal(int address) : address_(address) {}
  // The pointers are iterators into the terminal's own list.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void fill(int records);
  void appendRecord(const std::string& card, int direction);
  Reply handle(const Request& p);
  nlohmann::json json() const;

  bool passwordMatches(const std::string& card, const std::string& password) const;
  std::optional<std::string> attributes(const std::string& card) const;

 private:
  struct Record {
    int sequence;
    std::string date, time, card;  // DDMMYY, HHMMSS, 16 digits
    int direction;
  };
  std::string digits(const Record& r) const;
  std::string statusDigits() const;
  std::string clockNow() const;  // DDMMYYHHMMSS of the terminal's clock

  int address_;
  void append(Record r);

  std::list<Record> records_;
  // A position is end() when it is past the last record; an appended record
  // then becomes the one it points to.
  std::list<Record>::iterator pointer_ = records_.end(), savedPointer_ = records_.end();
  std::size_t pointerIndex_ = 0, savedIndex_ = 0;
  int nextSequence_ = 1;
  std::size_t backup_ = 0;
  bool hasBackup_ = false;

  std::map<std::string, std::string> cards_;           // card -> its three attribute bytes (digits)
  std::map<std::string, std::string> alternateCodes_;  // alternate code -> card
  std::map<int, std::vector<int>> shifts_;             // shift code -> 16 values
  std::map<int, std::vector<int>> schedules_;          // schedule code -> Sunday..Saturday codes
  std::map<int, nlohmann::json> sirens_;
  std::map<int, std::string> messages_;
  std::vector<std::pair<int, int>> holidays_;
  std::string display_;
  int actuatorOnline_ = -1;
  int actuatorProgrammed_ = -1;
  std::string actuationTime_;
  int sampling_ = -1;
  std::string accessCounter_;   // HH:MM
  std::string daylightSaving_;  // DD/MM-DD/MM
  std::vector<int> parameters_;
  std::vector<int> violation_;
  nlohmann::json release_;
  int beep_ = -1;
  std::vector<int> keypad_;
  // The clock: what was set, and when (host time), so that it runs on.
  std::optional<std::chrono::system_clock::time_point> clockSet_;
  std::chrono::steady_clock::time_point setAt_{};
};

}  // namespace vornsim
