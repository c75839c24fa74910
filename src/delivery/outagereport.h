#pragma once

// What the operator hears of an outage of the site, as pure rules that
// return what to tell, so that the delivery's shell only plays them.
//
// An outage runs from the first answer of any page that was not taken until
// every page delivers again. The operator hears of a failure once, when it
// starts, not once per document: the lines of each kind of answer once, and
// at most one popup, whatever the number of documents and pages; then that
// the site answers again and, once nothing waits any more, how many waiting
// documents went out.

#include "replyreport.h"
#include "transport/httpclient.h"

#include <QSet>
#include <QString>
#include <QVector>

class OutageReport
{
public:
    // From the first answer not taken until every page delivers again.
    bool inOutage() const { return m_outage; }

    // A page's document was not taken (no answer, or an answer that fails
    // or refuses it): the outage starts, if it had not. What to tell: the
    // answer's events when its kind is new to the outage, the popup only if
    // the outage showed none yet; nothing otherwise.
    QVector<ReplyEvent> notTaken(const HttpResult &result);

    // A page's document was taken; `answer` is what its answer tells.
    // `pagesFailing`: a page still fails, this one set right; its documents
    // wait, so the indicator's tick is left out. `nothingWaits`: the store
    // holds no document any more. What to tell, in order: that the site
    // answers again, how many waiting documents went out, then the answer.
    QVector<ReplyEvent> taken(QVector<ReplyEvent> answer, bool pagesFailing, bool nothingWaits);

    // Held pages try again after the operator changed the address or the
    // account: a failure that persists is told anew, with its popup.
    void tellAgain();

    // No page fails any more because their documents were given up, not
    // taken: the outage ends without a word.
    void givenUp();

private:
    // Leaves out the popups unless `allowed`; notes that one was shown.
    QVector<ReplyEvent> popupOnce(QVector<ReplyEvent> events, bool allowed);

    bool m_outage = false;
    // The kinds of failure told in this outage: the status, and for no
    // answer at all the transport's reason, so that a time-out after a
    // refusal is told too.
    QSet<QString> m_toldKinds;
    bool m_popupShown = false;
    // Documents the site took since the outage began, on any page, told
    // once every page delivers again and the queue is empty.
    bool m_draining = false;
    int m_sentSinceRecovery = 0;
};
