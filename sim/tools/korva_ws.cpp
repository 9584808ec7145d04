// korva-ws: talks to a device program's browser port like the browser does.
//
//   korva-ws PORT [TYPE TEXT] [--receive TYPE] [--count N] [--seconds T] [--host HOST]
//
// Sends one TYPE message (a Main.proto message such as DeviceServoCommand) written in protobuf
// text format, then prints every frame received, decoded as the --receive type (default: TYPE
// with "Command" replaced by "Status"), one line each in text format, until N frames arrived
// or T seconds (default 5) passed. Without TYPE TEXT it only listens, and then needs --receive.
// Exit status 0 when it connected and, with --count, got N frames; 1 otherwise (saying why);
// 2 for bad arguments.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Main.pb.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pb = google::protobuf;

namespace {

// Takes the stream as an argument so that --help can print to stdout while a bad call prints the
// same text to stderr.
void printUsage(std::ostream& out) {
  out << "usage: korva-ws PORT [TYPE TEXT] [--receive TYPE] [--count N] [--seconds T] [--host HOST]\n"
      << "  sends TYPE (a Main.proto message, in text format), then prints the frames received as\n"
      << "  --receive TYPE (default: TYPE with Command replaced by Status)\n"
      << "  e.g. korva-ws 5520 DeviceServoCommand 'command: \"WEB\"' --count 3\n"
      << "       korva-ws 5530 --receive DeviceSystemStatus --count 1\n";
}

// Hands back the exit status, so main can end any of its argument checks with one return
// statement.
int usage(const std::string& why) {
  std::cerr << "korva-ws: " << why << "\n";
  printUsage(std::cerr);
  return 2;
}

// Searches only the types compiled into this program and gives null for any other name, which main
// turns into a usage error. A type inside a package is found only by its full dotted name.
const pb::Descriptor* messageType(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

// Makes an empty message of a type known only at run time: the factory keeps one prototype per
// compiled-in type, and New() on it gives an instance that the caller owns. The type must come
// from messageType(), since the factory returns null for descriptors of other pools.
std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Collects text-format parse errors into one message.
class ParseErrors : public pb::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    text += "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message + "\n";
  }
  std::string text;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string send_type, send_text, receive_type;
  // A negative count means no limit. Zero is a real limit, which is met as soon as the message is
  // sent.
  long count = -1;
  double seconds = 5;
};

// One connection, run as a chain of callbacks: start() resolves, connects, shakes hands and
// writes, each step starting the next, and read() then starts itself again after each frame. The
// handlers capture this, so the session must outlive the run of the io_context, and so must the
// Options, which are held by reference.
class Session {
 public:
  Session(asio::io_context& ioc, const Options& o, std::string frame, const pb::Descriptor* receive)
      : opt_(o), frame_(std::move(frame)), receive_(receive), resolver_(ioc), ws_(ioc), timer_(ioc) {
    printer_.SetSingleLineMode(true);
  }

  // Only queues work, so nothing happens until the io_context runs. The timer is set before the
  // name lookup, so time spent resolving and connecting counts towards --seconds.
  void start() {
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(opt_.seconds)));
    timer_.async_wait([this](beast::error_code ec) {
      // A cancelled wait calls this handler too, with ec set, and must not be taken for a
      // time-out.
      if (!ec) stop();
    });
    resolver_.async_resolve(opt_.host, std::to_string(opt_.port), [this](beast::error_code ec, auto results) {
      if (ec) return fail("cannot resolve " + opt_.host + ": " + ec.message());
      beast::get_lowest_layer(ws_).async_connect(results, [this](beast::error_code ec, auto) {
        if (ec) return fail("cannot connect to " + opt_.host + ":" + std::to_string(opt_.port) + ": " + ec.message());
        ws_.async_handshake(opt_.host + ":" + std::to_string(opt_.port), "/", [this](beast::error_code ec) {
          if (ec) return fail("WebSocket handshake failed: " + ec.message());
          connected_ = true;
          // The type is checked besides the bytes because a message with no field set serializes
          // to nothing and still has to go out, as an empty frame.
          if (frame_.empty() && opt_.send_type.empty()) return read();
          // Serialized protobuf need not be valid UTF-8, which text frames demand, and the stream
          // sends text unless told otherwise.
          ws_.binary(true);
          // The buffer only points at frame_, so the bytes live in a member that lasts until the
          // write is done.
          ws_.async_write(asio::buffer(frame_), [this](beast::error_code ec, std::size_t) {
            if (ec) return fail("send failed: " + ec.message());
            read();
          });
        });
      });
    });
  }

  bool ok() const { return connected_ && !failed_ && (opt_.count < 0 || received_ >= opt_.count); }
  // Why a connected session did not end well; empty when it did or a failure was reported.
  std::string shortfall() const {
    // Past this line a count was set and not reached, so the text never shows the -1 of an unset
    // count.
    if (!connected_ || failed_ || ok()) return "";
    std::ostringstream out;
    out << received_ << " of " << opt_.count << " frames within " << opt_.seconds << " s";
    return out.str();
  }

 private:
  void read() {
    // Checked before each read, so --count 3 ends on the third frame without waiting for a fourth.
    if (opt_.count >= 0 && received_ >= opt_.count) return stop();
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      // A close by the server is not a failure in itself: closed after 2 frames, the run succeeds
      // without --count but falls short with --count 3.
      if (ec == beast::websocket::error::closed) {
        std::cout << "# closed by the server: " << ws_.reason().code << std::endl;
        return stop();
      }
      if (ec) {
        // Once stop() has closed the socket, the pending read comes back with an error of our own
        // making, which is not worth reporting.
        if (!stopped_) fail("receive failed: " + ec.message());
        return;
      }
      show(beast::buffers_to_string(buffer_.data()), ws_.got_text());
      // Reads append to the buffer, so without this the next frame would be decoded with this
      // one's bytes in front.
      buffer_.consume(buffer_.size());
      // Text frames and frames that did not parse count as well, since show() only prints.
      ++received_;
      read();
    });
  }

  void show(const std::string& data, bool text) {
    if (text) {
      std::cout << "# text frame: " << data << std::endl;
      return;
    }
    auto message = newMessage(receive_);
    // A wrong --receive type is not always caught here, because protobuf accepts unknown fields
    // and bytes of another message may parse.
    if (!message->ParseFromString(data)) {
      std::cout << "# frame of " << data.size() << " bytes that is not a valid " << receive_->name() << std::endl;
      return;
    }
    std::string line;
    // Single-line mode leaves a space after the last field, which the loop below takes off.
    printer_.PrintToString(*message, &line);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << std::endl;
  }

  void fail(const std::string& why) {
    std::cerr << "korva-ws: " << why << std::endl;
    failed_ = true;
    stop();
  }

  // May be reached twice, as when the timer closes the socket and the aborted connect then ends in
  // fail(), so later calls do nothing. The socket is cut without a WebSocket closing handshake, so
  // the exit does not wait for the server to answer one.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    timer_.cancel();
    beast::error_code ec;
    // Shutting down an unconnected socket fails, and the form without ec would throw.
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  const Options& opt_;
  std::string frame_;
  const pb::Descriptor* receive_;
  asio::ip::tcp::resolver resolver_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  pb::TextFormat::Printer printer_;
  bool connected_ = false, failed_ = false, stopped_ = false;
  long received_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Links the generated schema in (a static library) and puts every Main.proto type in the pool.
  (void)DeviceSystemStatus::descriptor();
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value it returns, so the loop does not take that value for an argument of
    // its own. Null means the option came last.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    try {
      if (a == "--receive") {
        const char* v = value("--receive");
        if (!v) return usage("--receive needs a message type");
        o.receive_type = v;
      } else if (a == "--count" || a == "-n") {
        const char* v = value("--count");
        if (!v || (o.count = std::stol(v)) < 0) return usage("--count needs a number of frames");
      } else if (a == "--seconds" || a == "-t") {
        const char* v = value("--seconds");
        if (!v || (o.seconds = std::stod(v)) <= 0) return usage("--seconds needs a positive time");
      } else if (a == "--host") {
        const char* v = value("--host");
        if (!v) return usage("--host needs a host");
        o.host = v;
      } else if (a == "-h" || a == "--help") {
        std::cout << "korva-ws: a WebSocket client for device programs\n";
        printUsage(std::cout);
        return 0;
      } else if (a.size() > 1 && a[0] == '-' && positional.empty()) {
        return usage("unknown option " + a);
      } else {
        positional.push_back(a);
      }
    } catch (const std::exception&) {
      return usage("bad value for " + a);
    }
  }
  if (positional.empty() || positional.size() == 2 || positional.size() > 3) return usage("expected PORT [TYPE TEXT]");
  try {
    o.port = std::stoi(positional[0]);
  } catch (const std::exception&) {
    // Text that is no number becomes 0 and so gets the same message as a port out of range.
    o.port = 0;
  }
  if (o.port <= 0 || o.port > 65535) return usage("bad port " + positional[0]);

  std::string frame;
  if (positional.size() == 3) {
    o.send_type = positional[1];
    o.send_text = positional[2];
    const pb::Descriptor* type = messageType(o.send_type);
    if (type == nullptr) return usage("no message type " + o.send_type + " in Main.proto");
    auto message = newMessage(type);
    pb::TextFormat::Parser parser;
    ParseErrors errors;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(o.send_text, message.get())) return usage("bad " + o.send_type + " text:\n" + errors.text);
    frame = message->SerializeAsString();
  }
  if (o.receive_type.empty()) {
    if (o.send_type.empty()) return usage("nothing to send and no --receive TYPE to listen for");
    // For DeviceServoCommand at is 11: the first 11 characters, then Status, then what follows the
    // 7 letters of Command, here nothing, give DeviceServoStatus.
    const auto at = o.send_type.rfind("Command");
    if (at == std::string::npos) return usage("--receive needs a message type");
    o.receive_type = o.send_type.substr(0, at) + "Status" + o.send_type.substr(at + 7);
  }
  const pb::Descriptor* receive = messageType(o.receive_type);
  if (receive == nullptr) return usage("no message type " + o.receive_type + " in Main.proto");

  asio::io_context ioc;
  Session session(ioc, o, std::move(frame), receive);
  session.start();
  ioc.run();
  const std::string shortfall = session.shortfall();
  if (!shortfall.empty()) std::cerr << "korva-ws: " << shortfall << "\n";
  return session.ok() ? 0 : 1;
}
