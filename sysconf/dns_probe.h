// DNS questions from sysconf to a resolver on the router's loopback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysconfig {

// True once a resolver on 127.0.0.1:port answers the question for name's A
// record (any answer), asking every 100 ms until timeoutMs has passed.
bool waitForAnswer(int port, const std::string &name, int timeoutMs);

// True once the process `child`, started by this one, answers name's A
// question with the address `mark` (which only it was given), asking every
// 100 ms; false as soon as the child has ended, or after timeoutMs. Another
// server on the port never counts as the child.
bool waitForChildAnswer(int port, const std::string &name, const unsigned char (&mark)[4], int child, int timeoutMs);

// Whether the process `child`, started by this one, is still running (an
// ended one is reaped).
bool childAlive(int child);

// The response code of one A question (3: NXDOMAIN), or -1 when no answer
// came within timeoutMs.
int answerCode(int port, const std::string &name, int timeoutMs);

// Asks for the A and AAAA records of every name at once and collects the
// answers until all came or timeoutMs passed; returns how many came.
size_t askNames(int port, const std::vector<std::string> &names, int timeoutMs);

// A DNS question in wire form; empty when the name does not fit.
std::vector<unsigned char> dnsQuestion(unsigned short id, const std::string &name, unsigned short type);

}  // namespace sysconfig
