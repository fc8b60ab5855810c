// System notifications for the page: over the desktop's notification service where there is one
// (the session bus's org.freedesktop.Notifications); a quiet no-op where there is none, as under
// Xvfb.
#pragma once

#include <string>

namespace quillon {

// "granted": the desktop asks nobody before showing a notification.
std::string notification_permission();
void send_notification(const std::string& app_name, const std::string& title, const std::string& body);

}  // namespace quillon
