#!/usr/bin/env python3
"""The built issuer with Datadog telemetry on: the process's runtime metrics
reach the DogStatsD address as gauges, report after report, with the
service's tags."""

import re
import socket
import time

import harness

NAMES = {
    "runtime.cpp.cpu.time.user", "runtime.cpp.cpu.time.sys", "runtime.cpp.cpu.percent",
    "runtime.cpp.cpu.ctx_switch.voluntary", "runtime.cpp.cpu.ctx_switch.involuntary",
    "runtime.cpp.mem.rss", "runtime.cpp.mem.heap_used", "runtime.cpp.mem.heap_total",
    "runtime.cpp.thread_count", "runtime.cpp.fd.open", "runtime.cpp.process.uptime",
}
GAUGE = re.compile(r"^([a-z_.]+):(-?[0-9]+(?:\.[0-9]+)?)\|g\|#([^|]*)$")


class TelemetryTest(harness.IssuerTestCase):
    def setUp(self):
        self.statsd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.statsd.close)
        self.statsd.bind(("127.0.0.1", 0))

    def receive_report(self, deadline):
        """The datagrams of one whole report, waiting for its first one: a
        report ends when every name has come; a name twice before that is a
        fault."""
        report = {}
        while set(report) != NAMES:
            self.statsd.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                datagram = self.statsd.recv(65536).decode()
            except socket.timeout:
                self.fail("only %s of a report before the deadline" % sorted(report))
            m = GAUGE.match(datagram)
            self.assertIsNotNone(m, datagram)
            name, value, tags = m.groups()
            self.assertIn(name, NAMES, datagram)
            self.assertNotIn(name, report, "%s twice in one report" % name)
            report[name] = (float(value), tags.split(","))
        return report

    def test_runtime_metrics_are_sent_report_after_report(self):
        issuer = self.start_issuer({
            "QDX_TELEMETRY_TYPE": "datadog",
            "DD_AGENT_HOST": "127.0.0.1",
            "DD_DOGSTATSD_PORT": str(self.statsd.getsockname()[1]),
            "DD_TRACE_AGENT_PORT": str(harness.free_port()),
            "DD_ENV": "e2e",
            "DD_VERSION": "9.9.9",
            "DD_TAGS": "team:core region:eu",
        })
        self.issue_static(issuer, "telemetry")
        # Reports come every 10 s: a minute is room for two on any machine.
        deadline = time.monotonic() + 60
        first = self.receive_report(deadline)
        second = self.receive_report(deadline)
        runtime_ids = set()
        for report in (first, second):
            for name, (value, tags) in report.items():
                self.assertEqual(tags[:5], ["service:token-issuer", "env:e2e", "version:9.9.9",
                                            "team:core", "region:eu"], name)
                self.assertEqual(len(tags), 6, tags)
                self.assertRegex(tags[5], r"^runtime-id:[0-9a-f-]{36}$")
                runtime_ids.add(tags[5])
                self.assertGreaterEqual(value, 0, name)
            for name in ("runtime.cpp.mem.rss", "runtime.cpp.thread_count",
                         "runtime.cpp.fd.open", "runtime.cpp.process.uptime"):
                self.assertGreater(report[name][0], 0, name)
        self.assertEqual(len(runtime_ids), 1, runtime_ids)
        self.assertGreater(second["runtime.cpp.process.uptime"][0],
                           first["runtime.cpp.process.uptime"][0])


if __name__ == "__main__":
    harness.main()
