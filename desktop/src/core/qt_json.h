// The one crossing from Qt's values to the program's JSON (base::json): where a Qt interface
// hands over a QVariant, as QWebEnginePage::runJavaScript does with what a page's script gives
// back, or where a Qt list goes into a page's script. The program's own JSON (messages to and
// from the server, the page bridge's answers and events) is base::json throughout.
#pragma once

#include <QVariant>
#include <string>

#include "base/json.h"

namespace quillon {

// v as JSON. What a page's script can give back (no value, bool, int, double, QString,
// QByteArray, QVariantList, QVariantMap) reads back as the same JSON values as Qt's own
// conversion (QJsonValue::fromVariant) writes; the text differs from Qt's only where base::json
// spells things its own way ("<", ">", "&", U+2028 and U+2029 as \u escapes, numbers' spelling).
//   - no value, or a null one (a script's undefined or null): null;
//   - bool: true or false;
//   - int and the other integer types but the character ones: an integer (a qulonglong above
//     the int64 range as a double, as Qt has it);
//   - double, float: a number, written as base::json writes numbers (integral ones without a
//     fraction, -0 as 0); NaN and the infinities null;
//   - QString: a string in UTF-8 (a lone surrogate becomes "?", as QString::toUtf8 writes it);
//     QByteArray: its bytes as UTF-8 text, or null when empty;
//   - QVariantList, QStringList: an array of the elements as above;
//   - QVariantMap, QVariantHash: an object of the members as above, keys in Qt's order (by their
//     UTF-16 code units);
//   - anything else: its QVariant::toString() as a string, or null when that is empty.
base::json::Value json_value(const QVariant& v);

// json_value(v) as compact text (base::json::marshal): "null" when there is no value.
std::string json_text(const QVariant& v);

}  // namespace quillon
