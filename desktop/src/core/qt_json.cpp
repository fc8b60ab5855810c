/*
 * Converts a QVariant to base::json by its type id, calling itself for the elements of lists, maps
 * and hashes, and writes the result as text on request. What JSON cannot express becomes null or a
 * string, so no input is reported as an error.
 */
#include "core/qt_json.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillon {

using base::json::Value;

namespace {

// Qt writes both zeros as 0 (base::json would write -0 as "-0").
Value number(double d) {
  if (!std::isfinite(d)) return nullptr;
  if (d == 0) return 0;
  return base::json::to_value(d);
}

}  // namespace

Value json_value(const QVariant& v) {
  // Tested before the type, so a null QString gives null while an empty one that is not null gives
  // "".
  if (!v.isValid() || v.isNull()) return nullptr;
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong u = v.toULongLong();
      // 9223372036854775807 still goes out as an integer; 9223372036854775808 is one too many for
      // int64 and becomes a double.
      if (u > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max())) return number(static_cast<double>(u));
      return static_cast<std::int64_t>(u);
    }
    case QMetaType::Double:
    case QMetaType::Float:
      return number(v.toDouble());
    case QMetaType::QString:
      return v.toString().toStdString();
    case QMetaType::QByteArray: {
      const QByteArray bytes = v.toByteArray();
      if (bytes.isEmpty()) return nullptr;
      return QString::fromUtf8(bytes).toStdString();
    }
    case QMetaType::QStringList: {
      Value list = Value::array();
      for (const QString& s : v.toStringList()) list.push_back(s.toStdString());
      return list;
    }
    case QMetaType::QVariantList: {
      Value list = Value::array();
      for (const QVariant& e : v.toList()) list.push_back(json_value(e));
      return list;
    }
    case QMetaType::QVariantMap: {
      Value obj = Value::object();
      const QVariantMap map = v.toMap();  // in key order already
      for (auto it = map.cbegin(); it != map.cend(); ++it) obj[it.key().toStdString()] = json_value(it.value());
      return obj;
    }
    case QMetaType::QVariantHash: {
      const QVariantHash hash = v.toHash();
      QStringList keys = hash.keys();
      // A QHash has no fixed order, so the keys are sorted to add the members in the same order as
      // a map's. QString compares by UTF-16 code units.
      std::sort(keys.begin(), keys.end());
      Value obj = Value::object();
      for (const QString& k : keys) obj[k.toStdString()] = json_value(hash.value(k));
      return obj;
    }
    // Types without a case of their own go by their text; one that QVariant cannot turn into a
    // string gives an empty text and so null.
    default: {
      const QString text = v.toString();
      if (text.isEmpty()) return nullptr;
      return text.toStdString();
    }
  }
}

std::string json_text(const QVariant& v) { return base::json::marshal(json_value(v)); }

}  // namespace quillon
