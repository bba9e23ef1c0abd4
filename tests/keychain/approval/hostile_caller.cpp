// A program of the person that asks the key service for a signature on a
// connection of its own, speaking the bus protocol itself so that the
// connection can outlive it in a child:
//   hostile_caller direct <token hex> <go file> <result file>
//     once <go file> exists, calls Sign, passing its own connection's socket;
//   hostile_caller exec <token hex> <go file> <result file> <program> [arguments...]
//     keeps the connection in a child, which calls Sign once <go file>
//     exists, while this process becomes <program> (the connection stays
//     open across exec).
// The result file gets the D-Bus error name, or "signed".
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kChallenge = R"({"purpose":"halvo.task-permission.v1","task":"wire-transfer"})";

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "hostile_caller: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
        line += c;
        if (line.ends_with("\r\n")) break;
    }
    return line;
}

int ConnectToSystemBus() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string path = "/run/dbus/system_bus_socket";
    if (address != nullptr && std::string(address).starts_with("unix:path="))
        path = std::string(address).substr(10);
    // Without SOCK_CLOEXEC: the connection is meant to survive exec.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        Die("connect " + path);
    std::string uid = std::to_string(::getuid()), hex;
    for (char c : uid)
        hex += "3" + std::string(1, c);
    if (!SendAll(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n") ||
        !ReadLine(fd).starts_with("OK ") || !SendAll(fd, "NEGOTIATE_UNIX_FD\r\n") ||
        !ReadLine(fd).starts_with("AGREE_UNIX_FD") || !SendAll(fd, "BEGIN\r\n"))
        Die("authentication");
    return fd;
}

void Send(int fd, GDBusMessage* message, int passed) {
    gsize size = 0;
    GError* error = nullptr;
    guchar* blob =
        g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
    if (blob == nullptr) Die(error->message);
    iovec io{blob, size};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &passed, sizeof(int));
    }
    if (::sendmsg(fd, &header, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) Die("sendmsg");
    g_free(blob);
}

// The reply to the call with this serial: its error name, or "signed".
std::string AwaitReply(int fd, guint32 serial) {
    std::string buffer;
    for (;;) {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_CMSG_CLOEXEC);
        if (n <= 0) return "connection lost";
        buffer.append(chunk, static_cast<std::size_t>(n));
        while (buffer.size() >= 16) {
            GError* error = nullptr;
            gssize needed = g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(buffer.data()),
                                                        buffer.size(), &error);
            if (needed < 0) Die("a malformed message");
            if (buffer.size() < static_cast<std::size_t>(needed)) break;
            GDBusMessage* message = g_dbus_message_new_from_blob(
                reinterpret_cast<guchar*>(buffer.data()), static_cast<gsize>(needed),
                G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
            buffer.erase(0, static_cast<std::size_t>(needed));
            if (message == nullptr) Die("an unreadable message");
            std::string outcome;
            if (g_dbus_message_get_reply_serial(message) == serial) {
                outcome = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR
                              ? g_dbus_message_get_error_name(message)
                              : "signed";
            }
            g_object_unref(message);
            if (!outcome.empty()) return outcome;
        }
    }
}

GDBusMessage* Call(const char* destination, const char* path, const char* interface,
                   const char* member, guint32 serial) {
    GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, member);
    g_dbus_message_set_serial(message, serial);
    return message;
}

GVariant* Bytes(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void WaitFor(const std::string& file) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st;
    while (::stat(file.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > until) Die("no " + file);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sign with the token data, a well-formed challenge and reason, and the
// connection's own socket as the proof.
void SignOnce(int fd, const std::string& token, const std::string& resultFile) {
    GDBusMessage* sign = Call(KEY_SERVICE_NAME, KEY_SERVICE_PATH, KEY_SERVICE_NAME, "Sign", 2);
    g_dbus_message_set_body(sign, g_variant_new("(@ay@ays@h)", Bytes(token), Bytes(kChallenge),
                                                "send the report", g_variant_new_handle(0)));
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, fd, nullptr);
    g_dbus_message_set_unix_fd_list(sign, fds);
    g_object_unref(fds);
    Send(fd, sign, fd);
    g_object_unref(sign);
    std::ofstream(resultFile) << AwaitReply(fd, 2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string mode = argv[1], token = FromHex(argv[2]), go = argv[3], result = argv[4];
    int fd = ConnectToSystemBus();
    GDBusMessage* hello =
        Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", 1);
    Send(fd, hello, -1);
    g_object_unref(hello);
    if (AwaitReply(fd, 1) != "signed") Die("Hello");

    if (mode == "direct") {
        WaitFor(go);
        SignOnce(fd, token, result);
        return 0;
    }
    if (mode != "exec" || argc < 6) return 2;
    pid_t child = ::fork();
    if (child < 0) Die("fork");
    if (child == 0) {
        WaitFor(go);
        SignOnce(fd, token, result);
        ::_exit(0);
    }
    ::execv(argv[5], argv + 5);
    Die(std::string("exec ") + argv[5]);
}
