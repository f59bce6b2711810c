#!/usr/bin/env python3
"""How the built issuer ends when it cannot start: without configuration,
with values that cannot serve; what it says when it starts: its start-up
line, what it honours from outside its keys, its configuration file."""

import base64
import os
import shlex

import harness
from fake_product import API_KEY, JWT, JWT_STATIC


class StartupTest(harness.IssuerTestCase):
    def test_no_configuration_ends_with_status_1(self):
        # TLS is on by default, and names no certificate.
        issuer = harness.Issuer(harness.base_env(self.tmp), self.tmp)
        self.addCleanup(issuer.stop)
        line = self.assertExits(issuer, 1, "startup error while loading configuration")
        self.assertIn('tls.cert must be the path of a PEM file when tls.enabled is on, got: ""',
                      line["error"])
        env = harness.base_env(self.tmp)
        env["QDX_USE_TLS"] = "false"
        issuer = harness.Issuer(env, self.tmp)
        self.addCleanup(issuer.stop)
        line = self.assertExits(issuer, 1, "startup error while creating BVX client")
        self.assertIn("not within a trusted domain", line["error"])

    def test_tls_without_a_certificate_or_key_path_names_the_key(self):
        for variable, key in (("QDX_CERT", "tls.cert"), ("QDX_CERT_KEY", "tls.key")):
            with self.subTest(key):
                issuer = self.configured_issuer({variable: ""})
                line = self.assertExits(issuer, 1, "startup error while loading configuration")
                self.assertIn("invalid configuration: %s must be the path of a PEM file when "
                              'tls.enabled is on, got: ""' % key, line["error"])

    def test_the_start_up_line(self):
        issuer = self.configured_issuer({"QDX_CERT_ALLOW_RELOADING": "true",
                             "QDX_TLS_CERT_RELOAD_INTERVAL": "10m",
                             "TOKEN_ISSUER_DERP_ENABLED": "true"})
        issuer.start().wait_ready()
        line = issuer.wait_log("starting token issuer")
        self.assertEqual(line.get("L"), "INFO")
        self.assertRegex(line.get("version", ""), r"^\d+\.\d+\.\d+$")
        self.assertEqual(line.get("config_file"), "none")
        self.assertEqual(line.get("bvx_api_host"), self.product.url)
        self.assertEqual(line.get("features"), ["api", "derp"])
        self.assertEqual(line.get("tls"), True)
        self.assertEqual(line.get("tls_reload_interval"), "10m0s")
        # A product address with a user name and password shows them masked.
        url = self.product.url.replace("://", "://operator:pa55word@", 1)
        masked = self.configured_issuer({"BVX_API_HOST": url, "TOKEN_ISSUER_API_ENABLED": "false"})
        masked.start().wait_ready()
        line = masked.wait_log("starting token issuer")
        self.assertEqual(line.get("bvx_api_host"),
                         self.product.url.replace("://", "://xxxxx@", 1))
        self.assertEqual(line.get("tls_reload_interval"), "off")
        self.assertEqual(line.get("features"), [])
        self.assertNotIn("pa55word", masked.log_text())

    def test_the_configuration_file_is_named_and_its_unknown_keys_warned(self):
        if not harness.can_lay_config_files():
            self.skipTest("no mount namespace here to lay /etc/brenvix in")
        issuer = self.configured_issuer({})
        issuer.config_file = ("token-issuer.hcl",
                              'server {\n  prot = 1234\n}\ncolour = "red"\n'
                              'cache {\n  ttl = "30s"\n}\n')
        issuer.start().wait_ready()
        self.issue_static(issuer, "with-a-file")
        warn = issuer.wait_log("unknown keys in the configuration file are ignored")
        self.assertEqual(warn["L"], "WARN")
        self.assertEqual(warn["file"], "/etc/brenvix/token-issuer.hcl")
        self.assertEqual(warn["keys"], ["colour", "server.prot"])
        self.assertEqual(issuer.wait_log("starting token issuer").get("config_file"),
                         "/etc/brenvix/token-issuer.hcl")
        # A YAML file is read as HCL; the error names the file.
        bad = self.configured_issuer({})
        bad.config_file = ("token-issuer.yaml", "server:\n  port: 8443\n")
        line = self.assertExits(bad, 1, "startup error while loading configuration")
        self.assertIn("could not read config file: While parsing config: "
                      "/etc/brenvix/token-issuer.yaml: ", line["error"])

    def test_a_configuration_file_nested_past_the_bound_is_refused(self):
        # A block's labels each count as a level, as its braces do: up to
        # 500 levels the file is read, past them refused as any file that
        # does not parse (once a crash for the decoder's stack).
        if not harness.can_lay_config_files():
            self.skipTest("no mount namespace here to lay /etc/brenvix in")
        at_bound = self.configured_issuer({})
        at_bound.config_file = ("token-issuer.hcl", "group" + ' "a"' * 499 + " { x = 1 }\n")
        at_bound.start().wait_ready()
        warn = at_bound.wait_log("unknown keys in the configuration file are ignored")
        self.assertEqual(warn["keys"], ["group"])
        for name, text in (("1,000 labels", "group" + ' "a"' * 1000 + " { x = 1 }\n"),
                           ("480 nested labelled blocks", 'group "t" {\n' * 480 + "}\n" * 480)):
            with self.subTest(name):
                past = self.configured_issuer({})
                past.config_file = ("token-issuer.hcl", text)
                line = self.assertExits(past, 1, "startup error while loading configuration")
                self.assertIn("could not read config file: While parsing config: "
                              "/etc/brenvix/token-issuer.hcl: ", line["error"])
                self.assertIn("nesting too deep", line["error"])

    def test_durations_at_the_limit_and_tiny_intervals_serve(self):
        far = "2562047h"
        issuer = self.configured_issuer({
            "TOKEN_ISSUER_TIMEOUT": "9223372036s",
            "TOKEN_ISSUER_CACHE_TTL": far,
            "TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": far,
            "TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "1ns",
            "TOKEN_ISSUER_JWKS_MAX_REFRESH_INTERVAL": far,
            "TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT": far,
            "QDX_CERT_ALLOW_RELOADING": "true",
            "QDX_TLS_CERT_RELOAD_INTERVAL": "1ns",
        })
        issuer.start().wait_ready()
        started = issuer.wait_log("starting reloading TLS certificates")
        self.assertEqual(started.get("interval"), "1s", started)
        for ctype in (JWT, JWT_STATIC, API_KEY):
            with self.subTest(ctype):
                c = self.product.add_connection("edge", "far-" + ctype.lower(), ctype)
                if ctype == API_KEY:
                    body = {"credential_type": "api_key", "api_key": c.add_api_key().text}
                else:
                    body = {"credential_type": "jwt", "jwt": c.mint_jwt()}
                status, _, answer = issuer.issue("edge", c.name, body)
                self.assertEqual(status, 200, answer)
                harness.verify_token(answer["token"], self.product.issuer_public_key())
        # A timeout of 2562047h is a deadline beyond the clock's range too.
        other = self.configured_issuer({"TOKEN_ISSUER_TIMEOUT": far})
        other.start().wait_ready()
        c = self.product.connection("edge", "far-jwt_static")
        status, _, answer = other.issue("edge", c.name, {"credential_type": "jwt",
                                                         "jwt": c.mint_jwt()})
        self.assertEqual(status, 200, answer)
        self.assertTrue(issuer.alive() and other.alive())

    def warnings(self, issuer, count=0):
        """The Warn lines but the one of every start without Datadog, once
        there are `count` of them."""
        def warning(l):
            return l.get("L") == "WARN" and l.get("M") != "telemetry type is not `datadog`"
        if count:
            return issuer.wait_lines(warning, count=count)
        return [l for l in issuer.log_lines() if warning(l)]

    def test_the_readme_example_and_values_that_read_today_start(self):
        ours = {"BVX_API_HOST", "QDX_CERT", "QDX_CERT_KEY"}
        example = {k: v for k, v in readme_example().items() if k not in ours}
        self.assertIn("TOKEN_ISSUER_CACHE_MAX_WORKERS", example)
        issuer = self.configured_issuer(example)
        issuer.start().wait_ready()
        self.issue_static(issuer, "readme-example")
        # Edge values that read cleanly keep their meaning: the ports in hex
        # and as "N.0", zero for the defaults that take it, the maxima.
        edge = self.configured_issuer({})
        edge.env.update({
            "TOKEN_ISSUER_PORT": hex(edge.port),
            "TOKEN_ISSUER_HEALTH_PORT": "%d.0" % edge.health_port,
            "QDX_USE_TLS": "True",
            "TOKEN_ISSUER_TIMEOUT": "0",
            "QDX_TLS_CERT_RELOAD_INTERVAL": "0",
            "TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "0",
            "TOKEN_ISSUER_CACHE_MAX_WORKERS": "512",
            "TOKEN_ISSUER_JWKS_HTTP_WORKERS": "100",
            "TOKEN_ISSUER_SKIP_HEALTH_CHECK_LOGS": "F",
            "DD_TRACE_SAMPLE_RATE": "0.5",
        })
        edge.start().wait_ready()
        self.issue_static(edge, "edge-values")
        self.assertEqual(self.warnings(issuer) + self.warnings(edge), [])

    def test_a_variable_named_after_a_section_changes_nothing(self):
        issuer = self.configured_issuer({"TLS": "1", "SERVER": "prod", "SECURITY": "on",
                             "FEATURES": "all", "CACHE": "x"})
        issuer.start().wait_ready()
        issuer.wait_serving()  # a TLS handshake: TLS stays on
        self.issue_static(issuer, "section-named")
        line = issuer.wait_log("environment variables named after a configuration section "
                               "are ignored")
        self.assertEqual(line["L"], "WARN")
        self.assertEqual(line["variables"], ["SERVER", "FEATURES", "TLS", "SECURITY", "CACHE"])

    def test_switches_that_weaken_outbound_calls_are_announced_without_secrets(self):
        keylog = os.path.join(self.tmp, "keys.log")
        issuer = self.configured_issuer({
            "TLS_INSECURE_SKIP_VERIFY": "true",
            "BRENVOXRM_PROXY_URL": "http://proxyuser:proxysecret@127.0.0.1:9",
            "DEBUG": "1",
            "SSLKEYLOGFILE": keylog,
            "https_proxy": "http://envuser:envsecret@127.0.0.1:9",
        })
        issuer.start().wait_ready()
        got = {(l["M"], l.get("variable")): l for l in self.warnings(issuer, 6)}
        self.assertEqual(sorted(got), sorted([
            ("product client settings taken from the environment", None),
            ("product calls do not verify the server's certificate", "TLS_INSECURE_SKIP_VERIFY"),
            ("product calls go through a proxy", "BRENVOXRM_PROXY_URL"),
            ("product calls and their bodies are written to standard error", "DEBUG"),
            ("TLS secrets of outbound connections are written to a file", "SSLKEYLOGFILE"),
            ("outbound calls go through a proxy from the environment", "https_proxy"),
        ]))
        self.assertEqual(got[("product calls go through a proxy", "BRENVOXRM_PROXY_URL")]
                         ["proxy"], "http://xxxxx@127.0.0.1:9")
        self.assertEqual(got[("TLS secrets of outbound connections are written to a file",
                              "SSLKEYLOGFILE")]["path"], keylog)
        self.assertEqual(got[("product client settings taken from the environment", None)]
                         ["variables"],
                         ["TLS_INSECURE_SKIP_VERIFY", "BRENVOXRM_PROXY_URL", "DEBUG"])
        log = issuer.log_text()
        for secret in ("proxyuser", "proxysecret", "envuser", "envsecret"):
            self.assertNotIn(secret, log)

    def test_a_malformed_beacon_key_is_named_by_its_place_not_quoted(self):
        good = base64.b64encode(b"g" * 32).decode()
        secret = base64.b64encode(bytes(range(32))).decode()
        issuer = self.configured_issuer({"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_ENABLED": "true",
                             "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_BEACON_KEYS":
                                 "ok:%s, k1=%s" % (good, secret)})
        line = self.assertExits(issuer, 1, "startup error while setting up protocol diagnostics")
        self.assertIn("beacon key entry 2 is not kid:base64", line["error"])
        log = issuer.log_text()
        self.assertNotIn(secret, log)
        self.assertNotIn(good, log)


# Many starts, each ending at once: a class of their own, so that they run
# beside the ones above and each class stays well inside its time-out.
class RefusedValueTest(harness.IssuerTestCase):
    def test_a_name_written_in_two_cases_is_refused_naming_file_and_name(self):
        if not harness.can_lay_config_files():
            self.skipTest("no mount namespace here to lay /etc/brenvix in")
        path = "/etc/brenvix/token-issuer.hcl"
        two = "server must be a single block, got: 2 blocks (written Server and server) in " + path
        rows = [
            ("server {\n  port = 8443\n}\nServer {\n  port = 9443\n}\n", two),
            ('Server {\n  Prot = 1\n  timeout = "30"\n}\nserver {}\n', two),
            ("server {\n  Port = 8443\n  port = 9443\n}\n",
             "server.port must be written once, got: Port and port in " + path),
            # Alone, a block in another case is read, and its keys checked.
            ('Server {\n  timeout = "30"\n}\n',
             'server.timeout must be a duration of zero or more with a unit, such as 30s, '
             'got: "30"'),
        ]
        for text, message in rows:
            with self.subTest(text=text):
                issuer = self.configured_issuer({})
                issuer.config_file = ("token-issuer.hcl", text)
                line = self.assertExits(issuer, 1, "startup error while loading configuration")
                self.assertIn("invalid configuration: " + message, line["error"])

    def test_values_that_cannot_serve_are_refused(self):
        rows = [
            ("TOKEN_ISSUER_CACHE_MAX_WORKERS", "0",
             "cache.max_workers must be a whole number from 1 to 512"),
            ("TOKEN_ISSUER_CACHE_MAX_WORKERS", "-1",
             "cache.max_workers must be a whole number from 1 to 512"),
            ("TOKEN_ISSUER_HEALTH_PORT", "abc",
             'server.health_port must be a port from 1 to 65535, got: "abc"'),
            # TLS 1.0 and 1.1 have no suite left to agree on.
            ("QDX_TLS_MIN_VERSION", "0x0301",
             'tls.min_version must be 771 (TLS 1.2) or 772 (TLS 1.3), got: "0x0301"'),
        ]
        for variable, value, message in rows:
            with self.subTest(variable=variable, value=value):
                issuer = self.configured_issuer({variable: value})
                line = self.assertExits(issuer, 1, "startup error while loading configuration")
                self.assertIn(message, line["error"])


LOADING = "startup error while loading configuration"
CLIENT = "startup error while creating BVX client"
# Values that do not read: (kind, family, environment, key named in the
# error, error line). The first variable of a row holds the malformed value.
MALFORMED_ROWS = [
    ("boolean", "server", {"TOKEN_ISSUER_SKIP_HEALTH_CHECK_LOGS": "yes"},
     "server.skip_health_check_logs", LOADING),
    ("boolean", "features", {"TOKEN_ISSUER_API_ENABLED": "yes"},
     "features.api_enabled", LOADING),
    ("boolean", "tls", {"QDX_USE_TLS": "yes"}, "tls.enabled", LOADING),
    ("boolean", "security", {"TOKEN_ISSUER_MLOCKALL": "yes"}, "security.mlockall",
     LOADING),
    ("boolean", "conjur", {"TOKEN_ISSUER_CONJUR_API_ENABLED": "Y"},
     "features.conjur_enabled", LOADING),
    ("boolean", "derp", {"TOKEN_ISSUER_DERP_STUN_ENABLED": "on"}, "derp.stun_enabled",
     LOADING),
    ("boolean", "diagnostics", {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_ENABLED": "yes"},
     "protocol_diagnostics.enabled", LOADING),
    ("boolean", "SDK env", {"BRENVOXRM_DEBUG": "yes"}, "BRENVOXRM_DEBUG", CLIENT),
    ("integer", "server", {"TOKEN_ISSUER_PORT": "1.5"}, "server.port", LOADING),
    ("integer", "tls", {"QDX_TLS_MIN_VERSION": "-1"}, "tls.min_version", LOADING),
    ("integer", "cache", {"TOKEN_ISSUER_CACHE_MAX_ITEMS": "80a"}, "cache.max_items",
     LOADING),
    ("integer", "jwks", {"TOKEN_ISSUER_JWKS_HTTP_WORKERS": "abc"}, "jwks.http_workers",
     LOADING),
    ("integer", "keygen", {"TOKEN_ISSUER_KEYGEN_WORKERS": "abc"}, "keygen.workers",
     LOADING),
    ("integer", "derp", {"TOKEN_ISSUER_DERP_STUN_PORT": "3478a"}, "derp.stun_port",
     LOADING),
    ("integer", "datadog", {"DD_TRACE_AGENT_PORT": "8126a"}, "datadog.trace_port",
     LOADING),
    ("integer", "SDK env", {"BRENVOXRM_RATE_LIMIT_MAX_RETRIES": "1.5"},
     "BRENVOXRM_RATE_LIMIT_MAX_RETRIES", CLIENT),
    ("float", "datadog", {"DD_TRACE_SAMPLE_RATE": "half"}, "datadog.sample_rate",
     LOADING),
    ("duration", "server", {"TOKEN_ISSUER_TIMEOUT": "30"}, "server.timeout", LOADING),
    ("duration", "tls", {"QDX_TLS_CERT_RELOAD_INTERVAL": "-5s"},
     "tls.cert_reload_interval", LOADING),
    ("duration", "cache", {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": "abc"},
     "cache.max_update_timeout", LOADING),
    ("duration", "cache", {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": "30"},
     "cache.max_update_timeout", LOADING),
    ("duration", "cache", {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": "-5s"},
     "cache.max_update_timeout", LOADING),
    ("duration", "jwks", {"TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "abc"},
     "jwks.min_refresh_interval", LOADING),
    ("duration", "SDK env", {"REQUEST_TIMEOUT": "30"}, "BRENVOXRM_REQUEST_TIMEOUT",
     CLIENT),
    ("count", "cache", {"TOKEN_ISSUER_CACHE_MAX_WORKERS": "513"}, "cache.max_workers",
     LOADING),
    ("count", "jwks", {"TOKEN_ISSUER_JWKS_HTTP_WORKERS": "99999"}, "jwks.http_workers",
     LOADING),
    ("count", "keygen", {"TOKEN_ISSUER_KEYGEN_BUFFER_SIZE": "0"}, "keygen.buffer_size",
     LOADING),
    ("time-out", "server", {"TOKEN_ISSUER_TIMEOUT": "-1s"}, "server.timeout", LOADING),
    ("time-out", "cache", {"TOKEN_ISSUER_CACHE_UPDATE_RESPONSE_TIMEOUT": "0s"},
     "cache.update_response_timeout", LOADING),
    ("time-out", "jwks", {"TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT": "0s"},
     "jwks.register_timeout", LOADING),
    ("URL", "server", {"BVX_API_HOST": "ftp://127.0.0.1/api"}, "bvx_api_host", LOADING),
    # With fail-open on, a URL that cannot be asked admitted every client.
    ("URL", "derp", {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL": "file:///etc/passwd",
                     "TOKEN_ISSUER_DERP_ENABLED": "true",
                     "TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL_FAIL_OPEN": "true"},
     "derp.verify_client_url", LOADING),
    ("URL", "derp", {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL": "admit.example/verify"},
     "derp.verify_client_url", LOADING),
    ("URL", "SDK env", {"PROXY_URL": "proxy.example:3128"}, "PROXY_URL", LOADING),
]
SWITCHES_AND_NUMBERS = ("boolean", "integer", "float")


def assert_refused_naming_the_key(test, rows):
    for kind, family, env, key, message in rows:
        value = next(iter(env.values()))
        with test.subTest(kind=kind, family=family, env=env):
            issuer = test.configured_issuer(env)
            line = test.assertExits(issuer, 1, message)
            test.assertIn(key, line["error"])
            test.assertIn('"%s"' % value, line["error"])


# The malformed values' starts, over two classes, so that each class stays
# well inside its time-out on a busy machine.
class MalformedSwitchAndNumberTest(harness.IssuerTestCase):
    def test_malformed_switches_and_numbers_are_refused_naming_the_key(self):
        assert_refused_naming_the_key(self, [r for r in MALFORMED_ROWS if r[0] in SWITCHES_AND_NUMBERS])


class MalformedDurationAndURLTest(harness.IssuerTestCase):
    def test_malformed_durations_counts_and_urls_are_refused_naming_the_key(self):
        assert_refused_naming_the_key(self, [r for r in MALFORMED_ROWS if r[0] not in SWITCHES_AND_NUMBERS])


# A setting written twice: refused naming its writings, whatever values
# they hold; once in the file and once in the environment, the environment
# wins as always.
class WrittenTwiceTest(harness.IssuerTestCase):
    def test_a_key_written_twice_in_the_file_is_refused_naming_its_writings(self):
        if not harness.can_lay_config_files():
            self.skipTest("no mount namespace here to lay /etc/brenvix in")
        path = "/etc/brenvix/token-issuer.hcl"
        rows = [
            ("server { port = %(a)d  port = %(b)d }\n",
             "server { port } at 1:10 and server { port } at 1:%(second)d"),
            ("server.port = %(a)d\nserver {\n  port = %(b)d\n}\n",
             "server { port } and server.port"),
            ("server {\n  port = %(b)d\n}\nserver.port = %(a)d\n",
             "server { port } and server.port"),
            ("server.port = %(a)d\nserver.port = %(b)d\n",
             "server.port at 1:1 and server.port at 2:1"),
            ("SERVER.PORT = %(a)d\nserver {\n  port = %(b)d\n}\n",
             "SERVER.PORT and server { port }"),
        ]
        for text, writings in rows:
            for equal in (False, True):
                with self.subTest(text=text, equal=equal):
                    issuer = self.configured_issuer({})
                    del issuer.env["TOKEN_ISSUER_PORT"]
                    a = issuer.port
                    values = {"a": a, "b": a if equal else harness.free_port(),
                              "second": 10 + len("port = %d  " % a)}
                    issuer.config_file = ("token-issuer.hcl", text % values)
                    line = self.assertExits(issuer, 1, LOADING)
                    self.assertEqual(line["error"], "invalid configuration: server.port must be "
                                     "written once, got: %s in %s" % (writings % values, path))

    def test_a_key_given_twice_in_the_environment_is_refused_unless_the_values_agree(self):
        issuer = self.configured_issuer({})
        issuer.env["SERVER.PORT"] = str(issuer.port + 1)
        line = self.assertExits(issuer, 1, LOADING)
        self.assertEqual(line["error"], "invalid configuration: server.port must be given once "
                         "in the environment, got: SERVER.PORT and TOKEN_ISSUER_PORT with "
                         "different values")
        # A secret's values stay out of the refusal and the log.
        secret = self.configured_issuer({
            "PROTOCOL_DIAGNOSTICS.PROBE_PSK": "first-pre-shared-secret",
            "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK": "second-pre-shared-secret"})
        line = self.assertExits(secret, 1, LOADING)
        self.assertIn("PROTOCOL_DIAGNOSTICS.PROBE_PSK and "
                      "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK", line["error"])
        self.assertNotIn("pre-shared-secret", secret.log_text())
        # The same value under both names serves on that port.
        equal = self.configured_issuer({})
        equal.env["SERVER.PORT"] = equal.env["TOKEN_ISSUER_PORT"]
        equal.start().wait_ready()
        self.issue_static(equal, "given-twice-alike")

    def test_the_environment_over_the_file_is_no_conflict(self):
        if not harness.can_lay_config_files():
            self.skipTest("no mount namespace here to lay /etc/brenvix in")
        issuer = self.configured_issuer({})
        issuer.config_file = ("token-issuer.hcl", "server {\n  port = %d\n}\n"
                              % harness.free_port())
        issuer.start().wait_ready()
        self.issue_static(issuer, "file-and-environment")  # on TOKEN_ISSUER_PORT


def readme_example() -> dict:
    """The variables of the README's configuration example."""
    with open(os.path.join(harness.ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Configuration", 1)[1].split("\n## ", 1)[0]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    env = {}
    for line in block.splitlines():
        words = shlex.split(line, comments=True)
        if words and words[0] == "export":
            env.update(w.split("=", 1) for w in words[1:])
    return env


if __name__ == "__main__":
    harness.main()
