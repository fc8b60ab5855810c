/*
 * Sends a desktop notification as a single D-Bus call and reports nothing back, so a caller cannot
 * tell whether it was shown. Without Qt's D-Bus support the arguments are simply dropped.
 */
#include "platform/notifier.h"

#include <QtGlobal>

#if QT_CONFIG(dbus)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>
#endif

namespace quillon {

std::string notification_permission() { return "granted"; }

void send_notification(const std::string& app_name, const std::string& title, const std::string& body) {
#if QT_CONFIG(dbus)
  QDBusConnection bus = QDBusConnection::sessionBus();
  // With no session bus there is nobody to ask, so the notification is silently lost.
  if (!bus.isConnected()) return;
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                  QStringLiteral("/org/freedesktop/Notifications"),
                                                  QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Order and D-Bus types must match Notify's signature: 0u has to stay unsigned (it replaces no
  // earlier notification), and -1 leaves the display time to the notification service.
  m << QString::fromStdString(app_name) << 0u << QString() << QString::fromStdString(title)
    << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  bus.asyncCall(m);  // the answer (or a missing service) does not matter
#else
  (void)app_name;
  (void)title;
  (void)body;
#endif
}

}  // namespace quillon
