/*
 * The launch messages: every type is an XML-RPC method name whose one struct
 * parameter carries the members named here.
 */
#ifndef ZORL_ZLMSG_H
#define ZORL_ZLMSG_H

#define ZORLMSG_AUTHOPEN "authopen"
#define ZORLMSG_LAUNCH "launch"
#define ZORLMSG_KILLAPID "killapid"
#define ZORLMSG_STATUS "status"
#define ZORLMSG_STATUSREP "statusrep"
#define ZORLMSG_TOOLHELP "toolhelp"
#define ZORLMSG_TOOLHELPREP "toolhelprep"
#define ZORLMSG_ADMIN "admin"
#define ZORLMSG_MSGFATAL "msgfatal"
#define ZORLMSG_MSGINFO "msginfo"
#define ZORLMSG_MSGWARN "msgwarn"
#define ZORLMSG_MSGDIAG "msgdiag"
#define ZORLMSG_CTXSW "ctxsw"
#define ZORLMSG_EXPORTED "exported"
#define ZORLMSG_EXPORTREADY "exportready"
#define ZORLMSG_NIDPID "nidpid"
#define ZORLMSG_NIDPIDCONF "nidpidconf"
#define ZORLMSG_EXIT "exit"
#define ZORLMSG_EXITCONFIRM "exitconfirm"
#define ZORLMSG_CHKPNT "chkpnt"
#define ZORLMSG_CHKPNTREP "chkpntrep"
#define ZORLMSG_PROCMAP "procmap"
#define ZORLMSG_PROCMAPREP "procmaprep"
#define ZORLMSG_APPLLI "applli"
#define ZORLMSG_STDOUT "stdout"
#define ZORLMSG_STDERR "stderr"
#define ZORLMSG_STDOUTCONF "stdoutconf"
#define ZORLMSG_STDERRCONF "stderrconf"

/* launch "flags": placement flags. */
#define PLACE_SEND_AOUT 0x1
#define PLACE_OUTPUT_DETAIL 0x2
#define PLACE_HUGEPAGES 0x4
#define PLACE_HUGEPAGES_ADVISORY 0x8
#define PLACE_HUGEPAGES_NOTHROTTLE 0x10
#define PLACE_RESTART 0x20
#define PLACE_QV_ONLY 0x80
#define PLACE_QV_WATCH 0x100
#define LAUNCH_DEFAULT_FANOUT 32

/* killapid "flags": the kinds of kill order; missing going down means both. */
#define KILL_EXITED_NO_NOTICE 0x1
#define KILL_SIGNALED 0x2
#define KILL_BOTH (KILL_EXITED_NO_NOTICE | KILL_SIGNALED)
#define KILL_TAKEN 0x4
#define KILL_DEFAULT_SIGNAL 2

/* admin "action". */
#define ADMIN_TEST 1
#define ADMIN_SIGNAL 2
#define ADMIN_SWITCH_IN 3
#define ADMIN_SWITCH_OUT 4
#define ADMIN_GLOBAL 0x1

/* ctxsw "action". */
#define CTXSW_IN 1
#define CTXSW_OUT 2
#define CTXSW_DONE 3
#define CTXSW_STARTING 4
#define CTXSW_FAIL 99

/* chkpnt "flags"; Kill with Periodic is refused. */
#define CHKPNT_BEGIN 0x1
#define CHKPNT_END 0x4
#define CHKPNT_ERROR 0x8
#define CHKPNT_KILL 0x10
#define CHKPNT_PERIODIC 0x20
#define CHKPNT_TERMINATE 0x40
#define CHKPNTREP_INTERMEDIATE 0x1

/* msgwarn "throttle" classes, forwarded once per class per application. */
#define THROTTLE_HUGEPAGES 0x1
#define THROTTLE_CPUBIND 0x2

/* toolhelp "flags". */
#define TOOLHELP_SEND_AOUT 0x1
#define TOOLHELP_EXEC 0x2

/* applli "request" that is acted on. */
#define APPLLI_SIGNAL 1

/* Every user message names its node first. */
#define ZL_MSG_NID_PREFIX "[NID %05d] "

#endif
