#!/usr/bin/env python3
"""TLS in front of a plain TCP server on loopback, for tests.

Accepts TLS on 127.0.0.1 (--port 0: a free port, printed as the first line
of standard output) with the certificate chain and key given, and relays the
bytes of each connection both ways to 127.0.0.1:--to, so that the test's own
plain server keeps its replies, faults and records while the client speaks
https to it. Each connection it accepts opens one to the server at once,
before the handshake, as a TLS server would count it; a refused handshake
then closes that one without a byte sent. Whichever side ends, the relay
ends the other after passing on what was in flight.

--port-file FILE receives the port number too, for a caller that cannot
read the relay's output, and is removed once the port is free again;
--stop-when-gone FILE ends the relay once FILE no longer exists, for a
caller that cannot signal it: a Windows program under Wine starts it as a
Unix process with standard output on /dev/null and gets no handle to it.
"""

import argparse
import asyncio
import os
import signal
import socket
import ssl

CHUNK = 64 * 1024


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def relay(context, target, client):
    loop = asyncio.get_running_loop()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client.close()
        return
    # TLS from the socket's first byte: a stream would already have read the
    # client's hello by now, and the handshake would wait for it in vain.
    client_reader = asyncio.StreamReader()
    protocol = asyncio.StreamReaderProtocol(client_reader)
    try:
        transport, _ = await loop.connect_accepted_socket(lambda: protocol, client, ssl=context)
    except (ConnectionError, OSError, ssl.SSLError, asyncio.TimeoutError):
        # The client refused the certificate, or the other way round.
        client.close()
        server_writer.close()
        return
    client_writer = asyncio.StreamWriter(transport, protocol, client_reader, loop)
    await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer))


async def accept(listener, context, target):
    loop = asyncio.get_running_loop()
    connections = set()
    while True:
        client, _ = await loop.sock_accept(listener)
        task = loop.create_task(relay(context, target, client))
        connections.add(task)
        task.add_done_callback(connections.discard)


async def serve(options, context):
    stopping = asyncio.Event()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(64)
    listener.setblocking(False)
    port = listener.getsockname()[1]
    if options.port_file:
        # Whole or not at all for a reader that polls it.
        with open(options.port_file + ".part", "w", encoding="ascii") as port_file:
            port_file.write("%d\n" % port)
        os.replace(options.port_file + ".part", options.port_file)
    print(port, flush=True)

    loop = asyncio.get_running_loop()
    # A handshake the client broke off is no fault of the relay's.
    loop.set_exception_handler(lambda loop, context: None)
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stopping.set)
    if options.stop_when_gone:
        async def watch(path):
            while os.path.exists(path):
                await asyncio.sleep(0.1)
            stopping.set()
        loop.create_task(watch(options.stop_when_gone))
    accepting = loop.create_task(accept(listener, context, options.to))
    await stopping.wait()
    accepting.cancel()
    listener.close()
    if options.port_file:
        os.remove(options.port_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--certificate", required=True, metavar="PEM",
                        help="the server's certificate, then the authorities it sends with it")
    parser.add_argument("--key", required=True, metavar="PEM")
    parser.add_argument("--to", type=int, required=True, metavar="PORT", help="the plain server on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", metavar="FILE", help="write the port number into FILE as well")
    parser.add_argument("--stop-when-gone", metavar="FILE", help="stop once FILE no longer exists")
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.certificate, options.key)
    asyncio.run(serve(options, context))


if __name__ == "__main__":
    main()
