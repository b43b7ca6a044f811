#pragma once

#include <QString>

namespace quorapp {
// Rich text of the Help and About pages.
QString HelpHtml();
QString AboutHtml();
}  // namespace quorapp
