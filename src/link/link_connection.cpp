#include "link/link_connection.hpp"

#include <fmt/format.h>

#include <boost/beast/http/error.hpp>

namespace yelt::link {

void LinkConnection::close() {
    closed_by_us = true;
    ended.cancel();
    boost::system::error_code ignored;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
}

bool stream_ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream;
}

std::string websocket_error(const boost::system::error_code& ec) {
    return fmt::format("websocket error: {}", ec.message());
}

}  // namespace yelt::link
