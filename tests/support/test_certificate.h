#pragma once

// A certificate and its key for TLS servers that tests run on 127.0.0.1.

namespace halvenor::testing {

// Self-signed for 127.0.0.1 (valid 2000-2100) and marked as a certificate authority: a client told
// to trust it accepts the server; any other client refuses it only for who signed it, as the name
// matches.
inline constexpr char kLoopbackCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBXDCCAQKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABFHplhCFcn1tG79I
oiHudjXBAsZTivKqDkQiwEB0lqmq0axJByHDv1aceH4iTK/v9LZR2DJFwHq7CmII
Z4622XWjQzBBMA8GA1UdEQQIMAaHBH8AAAEwDwYDVR0TAQH/BAUwAwEB/zAdBgNV
HQ4EFgQUm+PfdGTh3hb0PiyLU1x/x1jgVa0wCgYIKoZIzj0EAwIDSAAwRQIhAK8W
D9gDXeXyRH9sI6bvpyQp3BXWnW8QBBaOVmXQoyXmAiAncJaeqkbcbkluBckZ8gDg
P2LY4zD1PtO1F2pxOT26kA==
-----END CERTIFICATE-----
)";
inline constexpr char kLoopbackKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgdTJpRMer1XUTiM3G
BfqmpZYNkIlzaGQbpBSmMqH8ORuhRANCAARR6ZYQhXJ9bRu/SKIh7nY1wQLGU4ry
qg5EIsBAdJapqtGsSQchw79WnHh+Ikyv7/S2UdgyRcB6uwpiCGeOttl1
-----END PRIVATE KEY-----
)";

}  // namespace halvenor::testing
