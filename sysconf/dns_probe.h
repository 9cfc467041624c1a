// DNS questions from sysconf to a resolver on the router's loopback.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sysconfig {

// True once a resolver on 127.0.0.1:port answers the question for name's A
// record (any answer), asking every 100 ms until timeoutMs has passed.
bool waitForAnswer(int port, const std::string &name, int timeoutMs);

// The response code of one A question (3: NXDOMAIN), or -1 when no answer
// came within timeoutMs.
int answerCode(int port, const std::string &name, int timeoutMs);

// Asks for the A and AAAA records of every name at once and collects the
// answers until all came or timeoutMs passed; returns how many came.
size_t askNames(int port, const std::vector<std::string> &names, int timeoutMs);

// A DNS question in wire form; empty when the name does not fit.
std::vector<unsigned char> dnsQuestion(unsigned short id, const std::string &name, unsigned short type);

}  // namespace sysconfig
