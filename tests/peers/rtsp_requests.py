"""What the RTSP test peers share: finding whole requests in a byte stream."""
import re


def whole_request(data):
    """The length of the first whole request (head and body) in data, or 0."""
    head = data.find(b"\r\n\r\n")
    if head < 0:
        return 0
    match = re.search(rb"Content-Length: *(\d+)", data[:head])
    total = head + 4 + (int(match.group(1)) if match else 0)
    return total if total <= len(data) else 0
