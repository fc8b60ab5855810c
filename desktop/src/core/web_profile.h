// The web engine's profiles of the program: each one named, so it keeps its data on disk (the
// engine's default profile keeps nothing), in a folder of its own in the data folder's web/, and
// each speaking the program's language.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace quillon {

// <data_dir>/web, where every profile keeps its folders; made when it is missing.
QString web_profiles_dir(const QString& data_dir);

// A new profile named name whose data is in <web_dir>/<name> and its cache in
// <web_dir>/<name>-cache; it keeps its cookies and its requests ask for kAcceptLanguage. The
// caller owns it; its pages must be gone before it.
QWebEngineProfile* make_web_profile(const QString& name, const QString& web_dir);

}  // namespace quillon
