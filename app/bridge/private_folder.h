// The app's own folders (the support folder and those below it) hold the phones' keys, the
// host identity and the plugins: each must be a real folder of this user, closed to others.
#pragma once

#include <QString>

namespace kavora {

// Why `path` cannot serve as a private folder, as a phrase about `subject` ("it is a
// symbolic link", "its folder /x belongs to another user"); empty when it can. A link at
// `path` is never followed. A missing folder is a problem unless `missing_ok`.
QString PrivateFolderProblem(const QString& path, const QString& subject = QStringLiteral("it"),
                             bool missing_ok = false);

// Creates `path` when it is missing (its parent must exist) and closes it to other users,
// changing the mode through a descriptor opened without following links. Empty, or why the
// folder cannot be used, as PrivateFolderProblem says it.
QString MakePrivateFolder(const QString& path, const QString& subject = QStringLiteral("it"));

// The text of an errno value, as the phrases above end in it ("Permission denied").
QString ErrnoPhrase(int err);

// "The <what> folder <path> cannot be used: <problem>"
QString UnusableFolderText(const QString& what, const QString& path, const QString& problem);

}  // namespace kavora
