"""A real SMTP server for the mail tests (aiosmtpd).

Listens on --host with a free port, which it writes to --port-file once it
accepts connections. Into --dir it writes, per accepted message N (1, 2, ...),
N.data with the bytes of DATA as received (dot-stuffing undone, CR LF kept)
and N.envelope with the envelope, and it appends one line per command seen
to events (EHLO/HELO name, STARTTLS, AUTH outcome, MAIL, RCPT).
"""

import argparse
import asyncio
import json
import pathlib
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, directory, refuse_ehlo, plain_only_8bitmime):
        self.directory = pathlib.Path(directory)
        self.refuse_ehlo = refuse_ehlo
        self.plain_only_8bitmime = plain_only_8bitmime
        self.count = 0

    def event(self, line):
        with open(self.directory / "events", "a", encoding="utf-8") as f:
            f.write(line + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.event(f"EHLO {hostname}")
        if self.refuse_ehlo:
            return ["502 Error: command not implemented"]
        session.host_name = hostname
        if self.plain_only_8bitmime and session.ssl is None:
            responses.insert(1, "250-8BITMIME")
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        self.event(f"HELO {hostname}")
        session.host_name = hostname
        return f"250 {server.hostname}"

    # Called, not awaited, once the TLS handshake is done.
    def handle_STARTTLS(self, server, session, envelope):
        self.event("STARTTLS")
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.event(f"MAIL {address} {' '.join(mail_options)}".rstrip())
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.event(f"RCPT {address}")
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        (self.directory / f"{self.count}.data").write_bytes(envelope.original_content)
        (self.directory / f"{self.count}.envelope").write_text(json.dumps({
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
        }))
        return "250 Message accepted for delivery"


def authenticator(recorder, user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == user and auth_data.password.decode() == password)
        recorder.event(f"AUTH {mechanism} {auth_data.login.decode()} {'ok' if ok else 'refused'}")
        return AuthResult(success=ok, handled=False)
    return check


async def serve(args):
    recorder = Recorder(args.dir, args.refuse_ehlo, args.plain_only_8bitmime)
    options = {"hostname": "smtp.test", "decode_data": args.no_8bitmime or args.plain_only_8bitmime}
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        options["tls_context"] = context
    if args.auth:
        user, password = args.auth.split(":", 1)
        options["authenticator"] = authenticator(recorder, user, password)
        options["auth_require_tls"] = False
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(recorder, **options), args.host, 0)
    port = server.sockets[0].getsockname()[1]
    tmp = pathlib.Path(args.port_file + ".tmp")
    tmp.write_text(str(port))
    tmp.rename(args.port_file)
    await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="user:password")
    parser.add_argument("--refuse-ehlo", action="store_true")
    parser.add_argument("--no-8bitmime", action="store_true")
    parser.add_argument("--plain-only-8bitmime", action="store_true",
                        help="8BITMIME offered before STARTTLS only")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
