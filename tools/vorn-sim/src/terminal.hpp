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

#include "commands/command_table.hpp"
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
  // The command table row the request was taken as; none when refused as
  // no command the table knows.
  const vorn::commands::Command* row = nullptr;
  bool notSimulated = false;  // a row the terminal acknowledges without carrying it out
};

class Terminal {
 public:
  explicit Terminal(int address) : address_(address) {}
  // The pointers are iterators into the terminal's own list.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void fill(int records);
  void appendRecord(const std::string& card, int direction);
  // Answers a request: it is what the command table row of its code and
  // length byte says; a request no row matches is refused.
  Reply handle(const Request& p);
  // Carries out a request taken as `row`; a row the terminal has no
  // handler for is acknowledged as not simulated.
  Reply carry(const vorn::commands::Command& row, const std::string& payload);
  // The first row of this code and length byte (or of variable length).
  static const vorn::commands::Command* rowOf(int code, std::size_t length);
  // Each row's handler (terminal.cpp), checked against the table when built.
  struct Dispatch;
  nlohmann::json json() const;

  bool passwordMatches(const std::string& card, const std::string& password) const;
  std::optional<std::string> attributes(const std::string& card) const;

 private:
  // The payload's length is the row's by the time a handler runs.
  using Handler = Reply (Terminal::*)(const std::string& payload);

  Reply storeCard(const std::string& d);
  Reply removeCard(const std::string& d);
  Reply clearCards(const std::string& d);
  Reply clearProgramming(const std::string& d);
  Reply setHolidays(const std::string& d);
  Reply setClock(const std::string& d);
  Reply setMessage(const std::string& d);
  Reply setOnlineActuation(const std::string& d);
  Reply programActuation(const std::string& d);
  Reply setShift(const std::string& d);
  Reply setSiren(const std::string& d);
  Reply clearBuffer(const std::string& d);
  Reply savePointer(const std::string& d);
  Reply restorePointer(const std::string& d);
  Reply collectKeeping(const std::string& d);
  Reply collectDeleting(const std::string& d);
  Reply setSchedule(const std::string& d);
  Reply showOnDisplay(const std::string& d);
  Reply release(const std::string& d);
  Reply addAlternateCode(const std::string& d);
  Reply removeAlternateCode(const std::string& d);
  Reply startBackup(const std::string& d);
  Reply setAccessCounter(const std::string& d);
  Reply beep(const std::string& d);
  Reply setSampling(const std::string& d);
  Reply setDaylightSaving(const std::string& d);
  Reply status(const std::string& d);
  Reply setViolation(const std::string& d);
  Reply setParameters(const std::string& d);
  Reply setKeypad(const std::string& d);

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
