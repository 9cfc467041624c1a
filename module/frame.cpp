#include "module/frame.h"

#include "platform/ruvo.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace frame {
namespace {

// cJSON's own estimate of a printed text runs a few bytes over it, so
// a reply printed into the stack stays well below this.
constexpr size_t kSmallReply = 1024;
// A hint beyond cJSON's int lengths is not one.
constexpr size_t kLargestHint = 1u << 30;

}  // namespace

const char *readField(void *request, const Field &field) {
    return websGetVar(request, field.name, field.fallback);
}

int readInt(int id) {
    int value = 0;
    apmib_get(id, &value);
    return value;
}

void readText(int id, char *buf, size_t size) {
    std::memset(buf, 0, size);
    apmib_get(id, buf);
    buf[size - 1] = '\0';
}

void readIpv4(int id, uint8_t out[4]) {
    std::memset(out, 0, 4);
    apmib_get(id, out);
}

void storeInt(int id, int value) { apmib_set(id, &value); }

int addressableCount(store::Table table) {
    const int count = readInt(table.count);
    if (count < 0) return 0;
    return count > store::kMaxIndex ? store::kMaxIndex : count;
}

void copyText(char *field, size_t width, const char *text) {
    if (width == 0) return;
    const size_t n = strnlen(text, width - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

void escapeJson(const char *text, char *out, size_t size) {
    if (size == 0) return;
    static constexpr char kHex[] = "0123456789abcdef";
    // at + n < size keeps room for the NUL; an escape that does not fit
    // whole ends the text.
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (at + 1 >= size) break;
            out[at++] = static_cast<char>(c);
        } else if (c >= 0x20) {
            if (at + 2 >= size) break;
            out[at++] = '\\';
            out[at++] = static_cast<char>(c);
        } else {
            if (at + 6 >= size) break;
            std::memcpy(out + at, "\\u00", 4);
            out[at + 4] = kHex[c >> 4];
            out[at + 5] = kHex[c & 0xf];
            at += 6;
        }
    }
    out[at] = '\0';
}

void ipv4Text(const uint8_t addr[4], char *out, size_t size) {
    if (!inet_ntop(AF_INET, addr, out, static_cast<socklen_t>(size)) && size) out[0] = '\0';
}

void parseIpv4(const char *text, uint8_t out[4]) {
    in_addr addr{};
    if (!inet_aton(text, &addr)) addr.s_addr = 0;
    std::memcpy(out, &addr.s_addr, 4);
}

bool isZeroIpv4(const uint8_t addr[4]) { return (addr[0] | addr[1] | addr[2] | addr[3]) == 0; }

const char *protocolName(int code) {
    if (code == 3) return "TCP+UDP";
    if (code == 1) return "TCP";
    return "UDP";
}

void macText(const uint8_t mac[6], char *out, size_t size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char text[18];
    for (int i = 0; i < 6; ++i) {
        text[3 * i] = kHex[mac[i] >> 4];
        text[3 * i + 1] = kHex[mac[i] & 0xf];
        text[3 * i + 2] = i < 5 ? ':' : '\0';
    }
    copyText(out, size, text);
}

LanTexts readLan() {
    LanTexts lan{};
    getLanIp(lan.ip);
    getLanNetmask(lan.netmask);
    lan.ip[sizeof lan.ip - 1] = '\0';
    lan.netmask[sizeof lan.netmask - 1] = '\0';
    return lan;
}

void listedComment(const char *field, size_t width, char *out, size_t size) {
    // One byte more than any field, for the NUL the store may not have kept.
    char user[256] = "";
    if (width > sizeof user) width = sizeof user;
    if (width > 1 && field[0] != '\0') copyText(user, width, field + 1);
    escapeJson(user, out, size);
}

void ListText::append(const char *format, ...) {
    if (full()) return;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text_ + length_, kSize - length_, format, args);
    va_end(args);
    // vsnprintf counts what it would have written: the text holds at most
    // the room left less the NUL. No format here writes a NUL of its own.
    if (written < 0) {
        text_[length_] = '\0';
        return;
    }
    const size_t room = kSize - 1 - length_;
    length_ += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
}

void ListText::dropLast() {
    if (length_ > 0) text_[--length_] = '\0';
}

int ListText::close(void *conn, void *replyTo) {
    append("]");
    websGetCfgResponse(conn, replyTo, text_);
    return 0;
}

int sendJson(void *conn, void *replyTo, cJSON *root, size_t sizeHint) {
    // Small replies print into the stack; the host copies the text.
    char small[kSmallReply];
    char *text = nullptr;
    if (sizeHint <= sizeof small) {
        if (cJSON_PrintPreallocated(root, small, static_cast<int>(sizeof small), 1)) text = small;
    } else if (sizeHint <= kLargestHint) {
        text = static_cast<char *>(cJSON_malloc(sizeHint));
        if (text && !cJSON_PrintPreallocated(root, text, static_cast<int>(sizeHint), 1)) {
            cJSON_free(text);
            text = nullptr;
        }
    }
    if (!text) text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return -1;
    websGetCfgResponse(conn, replyTo, text);
    if (text != small) cJSON_free(text);
    return 0;
}

void putItem(cJSON *object, const char *literalKey, cJSON *item) {
    cJSON_AddItemToObjectCS(object, literalKey, item);
}

cJSON *constantString(const char *literalText) { return cJSON_CreateStringReference(literalText); }

int acknowledge(void *conn, void *replyTo, const char *first) {
    return websSetCfgResponse(conn, replyTo, first, kAckSecond);
}

void commit() { apmib_update_web(store::kCommitWeb); }

void reloadFirewall() {
    // The exit status is not ours to judge: the command logs its own failures.
    const int status = std::system("sysconf firewall");
    (void)status;
}

void deferReload(unsigned seconds) {
    if (fork() != 0) return;  // parent, or fork failed: nothing to wait for
    sleep(seconds);
    reloadFirewall();
    // _exit: the child must not run the host's exit handlers or flush the
    // host's stdio buffers a second time.
    _exit(1);
}

int finish(void *conn, void *replyTo, Reload reload, const char *first) {
    commit();
    if (reload.delaySeconds == 0) reloadFirewall();
    const int answered = acknowledge(conn, replyTo, first);
    if (reload.delaySeconds > 0) deferReload(static_cast<unsigned>(reload.delaySeconds));
    return answered;
}

namespace {

// Every marker name a table's indexes can have, made once (in memory, not
// in the image): a delete asks for all of a full table's 255, and a name
// formatted right before each lookup cost more than the lookup (the
// formatting, and then the compare's wide loads waiting on the bytes just
// written).
struct MarkerNames {
    char text[store::kMaxIndex][12];
    MarkerNames() {
        for (int i = 0; i < store::kMaxIndex; ++i) std::snprintf(text[i], sizeof text[i], "delRule%d", i);
    }
};

}  // namespace

bool markerPresent(void *request, int number) {
    static const MarkerNames names;
    if (number >= 0 && number < store::kMaxIndex) return websGetVar(request, names.text[number], nullptr) != nullptr;
    char name[20];
    std::snprintf(name, sizeof name, "delRule%d", number);
    return websGetVar(request, name, nullptr) != nullptr;
}

bool storeSwitchIf(const char *addEffect, const char *enable, int switchId) {
    if (std::atoi(addEffect) == 0) return false;
    storeInt(switchId, std::atoi(enable));
    return true;
}

}  // namespace frame
