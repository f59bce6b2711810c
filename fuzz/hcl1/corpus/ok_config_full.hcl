# token issuer configuration
bvx_api_host = "https://api.example.test"

server {
  port = 20000
  health_port = 21808
  timeout = "60s"
  min_failure_duration = "1s"
  skip_health_check_logs = true
}

features {
  api_enabled = true
  conjur_enabled = false
}

tls {
  enabled = true
  cert = "/etc/brenvix/tls.crt"
  key = "/etc/brenvix/tls.key"
  min_version = 0x0303
}

cache {
  ttl = "1m"
  max_items = 200
  api_key_hash {
    max_items = 2000
  }
}

derp {
  mesh_with = ["derp1.example.test", "derp2.example.test/10.0.0.2"]
}

datadog {
  type = "datadog"
  sample_rate = 0.25
  tags = "team:a region:b"
}
