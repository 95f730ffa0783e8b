#pragma once
// Percent-encoding of texts that go into request lines and form bodies.

#include <QByteArray>
#include <QString>
#include <QStringView>

// Escapes the characters a URL cannot carry unchanged: controls, space, the
// characters " # % < > [ \ ] ^ ` { | } and DEL, and every non-ASCII character
// (its UTF-8 bytes). With `formValue` the separators of a form body (& + ; =)
// are escaped too, so the text stays one value. The result has at most
// `maxLength` characters; an escape is never cut in half.
QString UrlEscape(QStringView text, bool formValue = false, int maxLength = -1);

// Encodes every byte outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~)
// of the text's 8-bit form as %XX: the form for user names and passwords that
// go into a URL.
QString PercentEncode(QStringView text);
