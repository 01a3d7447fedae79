// A front-end for the controller tests: records what the controller asked
// for, in order, and keeps the timers it started.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "cbl/utf8.h"

namespace app_test {

// One ShowBalloon call; the unnamed third argument is not kept.
struct Balloon {
  std::wstring title;
  std::wstring text;
  int32_t statusCode;
};

// Each override only records the call. events keeps the order of the message, tray, show, hide and
// close calls, while focus and balloons have their own lists.
class RecordingFrontend : public app::Frontend {
 public:
  void ShowMessage(app::MessageIcon icon, const std::wstring& text) override {
    messages.push_back(text);
    lastIcon = icon;
    events.push_back("message");
  }
  void SetFocus(app::Control control) override { focus.push_back(control); }
  void AddTrayIconAndHide() override {
    trayIcon = true;
    windowShown = false;
    events.push_back("tray+hide");
  }
  void RemoveTrayIcon() override {
    trayIcon = false;
    events.push_back("tray-remove");
  }
  void ShowBalloon(const std::wstring& title, const std::wstring& text, int32_t, int32_t statusCode) override {
    balloons.push_back({title, text, statusCode});
  }
  void ShowWindow() override {
    windowShown = true;
    events.push_back("show");
  }
  void HideWindow() override {
    windowShown = false;
    events.push_back("hide");
  }
  void CloseWindow() override { events.push_back("close"); }
  // A map, so starting a timer again replaces its period and KillTimer removes it. Tests check
  // count(id) to see whether a timer is running.
  void StartTimer(app::TimerId id, int32_t periodMs) override { timers[id] = periodMs; }
  void KillTimer(app::TimerId id) override { timers.erase(id); }

  std::vector<std::wstring> messages;
  app::MessageIcon lastIcon = app::MessageIcon::Information;
  std::vector<app::Control> focus;
  std::vector<Balloon> balloons;
  std::vector<std::string> events;
  std::map<app::TimerId, int32_t> timers;
  bool trayIcon = false;
  // Starts true, so a test sees the window hidden only after AddTrayIconAndHide or HideWindow.
  bool windowShown = true;
};

}  // namespace app_test
