// A host of the real libtagdepot.so for the gateway's tests and benchmark:
// loads the library into FOLDER (see tagdepot_host.h), publishes a small
// catalogue (or N generated points with --points N), prints "ready", then
// takes one command per line on standard input and answers each with
// "ok RESULT" or "error TEXT". The write callback prints
// "write MONITOR-ID VALUE" for every point an OPC client wrote.
//
// Commands:
//   push ID VALUE [STATE]          a value push (WriteData kind 0)
//   box BOX-ID STATE               a box state push (kind 4)
//   add BOX-ID GROUP ID NAME DATA-ID   a point added (kind 1)
//   rename ID NAME                 a point renamed (kind 2)
//   delete ID                      a point deleted (kind 3)
//   fail-writes on|off             the write callback reports failure or not
//   stop | start                   CloseServer | InitData and StartServer
//   clients                        GetConnNum
//   stream RATE SECONDS            pushes RATE values per second, round robin
//                                  over the points, each value the push's
//                                  time in microseconds of CLOCK_REALTIME
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/com/variant.h"
#include "tests/support/tagdepot_host.h"

namespace {

using tagdepot_test::AddBox;
using tagdepot_test::AddGroup;
using tagdepot_test::AddPoint;
using tagdepot_test::MakePoint;

std::mutex g_outputLock;
std::atomic<bool> g_failWrites{false};

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_outputLock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

uint64_t RawOf(const MPInfo& point) {
  uint64_t bits = 0;
  std::memcpy(&bits, point.rawValue, sizeof bits);
  return bits;
}

// The point's value as text, read the way its data type says.
std::string ValueText(const MPInfo& point) {
  const uint64_t raw = RawOf(point);
  char text[64];
  if (point.addrType == 0) return (raw & 0xFFFF) != 0 ? "true" : "false";
  switch (point.dataId) {
    case 104:
      std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(raw));
      return text;
    case 204:
      std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(raw));
      return text;
    case 404:
      std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(raw));
      return text;
    case 206: {
      float value;
      const uint32_t bits = static_cast<uint32_t>(raw);
      std::memcpy(&value, &bits, sizeof value);
      std::snprintf(text, sizeof text, "%.9g", value);
      return text;
    }
    case 406: {
      double value;
      std::memcpy(&value, &raw, sizeof value);
      std::snprintf(text, sizeof text, "%.17g", value);
      return text;
    }
    case 1000:
      return platform::com::WideToUtf8(point.strValue);
    default:
      std::snprintf(text, sizeof text, "%" PRIu64, raw);
      return text;
  }
}

// Sets the point's value from text, read the way its data type says.
bool SetValue(MPInfo* point, const std::string& text) {
  uint64_t raw = 0;
  try {
    if (point->dataId == 1000) {
      SetFixedText(point->strValue, platform::com::Utf8ToWide(text));
    } else if (point->addrType == 0) {
      raw = (text == "true" || text == "1") ? 1 : 0;
    } else if (point->dataId == 206) {
      const float value = std::stof(text);
      uint32_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      raw = bits;
    } else if (point->dataId == 406) {
      const double value = std::stod(text);
      std::memcpy(&raw, &value, sizeof raw);
    } else if (!text.empty() && text[0] == '-') {
      raw = static_cast<uint64_t>(std::stoll(text));
    } else {
      raw = std::stoull(text);
    }
  } catch (const std::exception&) {
    return false;
  }
  std::memcpy(point->rawValue, &raw, sizeof raw);
  return true;
}

int WriteCallback(MPInfoMap* points) {
  for (const auto& [id, point] : *points) Say("write " + std::to_string(id) + " " + ValueText(point));
  return g_failWrites.load() ? -1 : 0;
}

MPInfo Valued(MPInfo point, const std::string& value, int32_t state = 1) {
  SetValue(&point, value);
  point.state = state;
  return point;
}

void DemoCatalogue(BoxInfoList* catalogue) {
  BoxInfo& plant = AddBox(*catalogue, 100, L"Plant", 1);
  MPGroupInfo& line = AddGroup(plant, 1, L"Line1");
  AddPoint(line, Valued(MakePoint(1, L"Temp", 206), "21.5"));
  AddPoint(line, Valued(MakePoint(2, L"Count", 204), "42"));
  AddPoint(line, Valued(MakePoint(3, L"Pump", 100, 0), "true"));
  MPInfo label = Valued(MakePoint(4, L"Label", 1000), "idle");
  label.intDigits = 16;  // the longest text a client may write
  AddPoint(line, label);
  AddPoint(line, Valued(MakePoint(5, L"Total", 404), "-7"));
  AddPoint(line, Valued(MakePoint(6, L"Setpoint", 406), "2.25"));
  AddPoint(line, Valued(MakePoint(7, L"Status", 100, 1, 1), "3"));
  AddPoint(line, Valued(MakePoint(9, L"Small", 104), "-2"));
  BoxInfo& yard = AddBox(*catalogue, 200, L"Yard", 0);
  MPGroupInfo& north = AddGroup(yard, 2, L"North");
  AddPoint(north, Valued(MakePoint(8, L"Level", 200), "7", 2));
  AddBox(*catalogue, 300, L"Spare", 0);
}

// `count` 32-bit points in groups of 1000, ten groups per box; ids from 1.
void GeneratedCatalogue(BoxInfoList* catalogue, int count) {
  int32_t id = 1;
  for (int32_t box = 0; id <= count; ++box) {
    BoxInfo& b = AddBox(*catalogue, 1000000 + box, L"Box" + std::to_wstring(box), 1);
    for (int32_t group = 0; group < 10 && id <= count; ++group) {
      MPGroupInfo& g = AddGroup(b, box * 10 + group, L"Group" + std::to_wstring(group));
      for (int i = 0; i < 1000 && id <= count; ++i, ++id) {
        AddPoint(g, Valued(MakePoint(id, L"P", 204), "0"));
      }
    }
  }
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Host {
 public:
  Host(const std::string& folder, int generated) : library_(folder) {
    if (generated > 0) {
      GeneratedCatalogue(&catalogue_, generated);
    } else {
      DemoCatalogue(&catalogue_);
    }
    for (auto& box : catalogue_)
      for (auto& group : box.groups)
        for (auto& [id, point] : group.points) points_[id] = point;
  }

  bool Start(std::string* error) {
    if (!library_.loaded() && !library_.load()) {
      *error = library_.error();
      return false;
    }
    library_.SetCallBack(&WriteCallback);
    const int32_t init = library_.InitData(&catalogue_);
    if (init != 0) {
      *error = "InitData returned " + std::to_string(init);
      return false;
    }
    library_.StartServer();
    return true;
  }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "push") {
      int32_t id = 0, state = 1;
      std::string value;
      in >> id >> value;
      if (!(in >> state)) state = 1;
      auto it = points_.find(id);
      if (it == points_.end()) return "error no point " + std::to_string(id);
      if (!SetValue(&it->second, value)) return "error bad value";
      it->second.state = state;
      MPInfoMap change{{id, it->second}};
      return "ok " + std::to_string(library_.WriteData(&change, 0, nullptr));
    }
    if (command == "box") {
      int32_t box = 0, state = 0;
      in >> box >> state;
      MPInfo record{};
      record.monitorId = box;
      record.dataId = 100;
      record.state = 1;
      record.rawValue[0] = state != 0 ? 1 : 0;
      MPInfoMap change{{box, record}};
      return "ok " + std::to_string(library_.WriteData(&change, 4, nullptr));
    }
    if (command == "add") {
      int32_t box = 0, id = 0, dataId = 0;
      std::string group, name;
      in >> box >> group >> id >> name >> dataId;
      MPInfo point = MakePoint(id, platform::com::Utf8ToWide(name), dataId);
      point.boxId = box;
      SetFixedText(point.groupName, platform::com::Utf8ToWide(group));
      points_[id] = point;
      MPInfoMap change{{id, point}};
      return "ok " + std::to_string(library_.WriteData(&change, 1, &catalogue_));
    }
    if (command == "rename") {
      int32_t id = 0;
      std::string name;
      in >> id >> name;
      auto it = points_.find(id);
      if (it == points_.end()) return "error no point " + std::to_string(id);
      MPInfo record =
          MakePoint(id, platform::com::Utf8ToWide(name), it->second.dataId, it->second.addrType, it->second.roleType);
      it->second = record;
      MPInfoMap change{{id, record}};
      return "ok " + std::to_string(library_.WriteData(&change, 2, &catalogue_));
    }
    if (command == "delete") {
      int32_t id = 0;
      in >> id;
      points_.erase(id);
      MPInfoMap change{{id, MakePoint(id, L"", 0)}};
      return "ok " + std::to_string(library_.WriteData(&change, 3, &catalogue_));
    }
    if (command == "fail-writes") {
      std::string how;
      in >> how;
      g_failWrites = how == "on";
      return "ok";
    }
    if (command == "stop") return "ok " + std::to_string(library_.CloseServer());
    if (command == "start") {
      std::string error;
      return Start(&error) ? "ok" : "error " + error;
    }
    if (command == "clients") return "ok " + std::to_string(library_.GetConnNum());
    if (command == "stream") {
      int rate = 0, seconds = 0;
      in >> rate >> seconds;
      if (rate <= 0 || seconds <= 0 || points_.empty()) return "error stream RATE SECONDS";
      return "ok " + std::to_string(Stream(rate, seconds));
    }
    return "error unknown command";
  }

 private:
  // Pushes `rate` changes per second for `seconds`, one point per change in
  // turn; returns the number pushed.
  int64_t Stream(int rate, int seconds) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t total = static_cast<int64_t>(rate) * seconds;
    auto it = points_.begin();
    for (int64_t n = 0; n < total; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / rate));
      if (it == points_.end()) it = points_.begin();
      MPInfo& point = it->second;
      ++it;
      const int64_t stamp = NowMicros() % 1000000000;  // fits every integer type >= 32 bits
      SetValue(&point, std::to_string(stamp));
      point.state = 1;
      MPInfoMap change{{point.monitorId, point}};
      library_.WriteData(&change, 0, nullptr);
    }
    return total;
  }

  tagdepot_test::TagdepotHost library_;
  BoxInfoList catalogue_;
  std::map<int32_t, MPInfo> points_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--points") == 0)) {
    std::fprintf(stderr, "usage: ua_host FOLDER [--points N]\n");
    return 2;
  }
  const int generated = argc == 4 ? std::atoi(argv[3]) : 0;
  std::filesystem::create_directories(argv[1]);
  Host host(argv[1], generated);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "ua_host: %s\n", error.c_str());
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "quit") break;
    Say(host.Run(line));
  }
  host.Run("stop");
  return 0;
}
