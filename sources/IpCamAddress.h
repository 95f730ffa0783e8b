#pragma once
// The text rules of the network camera dialog: the RTSP port a model's name
// carries, and how the typed address and ports are stored on OK.

#include <QString>

#include <optional>

// The number after the first "port " (lower case, then a blank) in a model
// name: "4XEM E104, video port 6002" gives 6002. None when the name has no
// "port " or no digits follow it.
std::optional<int> RtspPortFromName(const QString& name);

// What OK stores of the address box and the two port boxes.
struct CameraAddress {
    QString address;
    int httpPort = 80;
    int rtspPort = 554;
};

// Trims the address and drops a leading "http://" (any case). A ":" after
// the first character cuts the address; the number after it, when above 0,
// becomes the HTTP port. A port outside 0 to 65535 becomes 65535.
CameraAddress NormaliseCameraAddress(CameraAddress typed);

// The number after the address's ":" that NormaliseCameraAddress takes as
// the HTTP port, as typed (saturated far above any port); none when it takes
// none.
std::optional<long long> AddressPort(const QString& typedAddress);
